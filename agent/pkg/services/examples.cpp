// The example service files, put into the object file as they are (from
// this folder's examples/, named by the build).
#include "agent/pkg/services/examples.h"

#ifndef QV_SERVICE_EXAMPLES
#error "QV_SERVICE_EXAMPLES (the examples folder) is set by this folder's CMakeLists.txt"
#endif

// Copies a file's bytes into read-only data between two global labels, which the extern "C"
// declarations make visible under unmangled names. The zero byte comes after the _end label, so it
// is not part of the length. The closing .previous returns the assembler to the section it was in;
// without it, whatever follows could land in .rodata.
#define QV_INCBIN(name, file)                                   \
  __asm__(".section .rodata\n"                                  \
          ".global " #name "_start\n"                           \
          ".balign 16\n" #name "_start:\n"                      \
          ".incbin \"" QV_SERVICE_EXAMPLES "/" file "\"\n"      \
          ".global " #name "_end\n" #name "_end:\n"             \
          ".byte 0\n"                                           \
          ".previous\n");                                       \
  extern "C" const char name##_start[];                         \
  extern "C" const char name##_end[];

// Each number must match the same file in Examples() below: a mismatched pair would still build,
// but give one file's bytes under another's name.
QV_INCBIN(qv_service_example_0, "cassandra.toml")
QV_INCBIN(qv_service_example_1, "clickhouse.toml")
QV_INCBIN(qv_service_example_2, "cockroachdb.toml")
QV_INCBIN(qv_service_example_3, "elasticsearch.toml")
QV_INCBIN(qv_service_example_4, "kafka.toml")
QV_INCBIN(qv_service_example_5, "localstack.toml")
QV_INCBIN(qv_service_example_6, "mariadb.toml")
QV_INCBIN(qv_service_example_7, "mongodb.toml")
QV_INCBIN(qv_service_example_8, "mssql.toml")
QV_INCBIN(qv_service_example_9, "mysql.toml")
QV_INCBIN(qv_service_example_10, "neo4j.toml")
QV_INCBIN(qv_service_example_11, "oracle-xe.toml")
QV_INCBIN(qv_service_example_12, "postgres.toml")
QV_INCBIN(qv_service_example_13, "rabbitmq.toml")
QV_INCBIN(qv_service_example_14, "redis.toml")

namespace agent::services {

// The length is the distance between the two labels, and the view points straight at the embedded
// bytes, which last as long as the program.
#define QV_EXAMPLE(i, file) \
  EmbeddedFile { file, std::string_view(qv_service_example_##i##_start, qv_service_example_##i##_end - qv_service_example_##i##_start) }

const std::vector<EmbeddedFile>& Examples() {
  // Built on the first call only; C++ makes other threads wait while it is being initialised.
  static const std::vector<EmbeddedFile> files = {
      QV_EXAMPLE(0, "cassandra.toml"),
      QV_EXAMPLE(1, "clickhouse.toml"),
      QV_EXAMPLE(2, "cockroachdb.toml"),
      QV_EXAMPLE(3, "elasticsearch.toml"),
      QV_EXAMPLE(4, "kafka.toml"),
      QV_EXAMPLE(5, "localstack.toml"),
      QV_EXAMPLE(6, "mariadb.toml"),
      QV_EXAMPLE(7, "mongodb.toml"),
      QV_EXAMPLE(8, "mssql.toml"),
      QV_EXAMPLE(9, "mysql.toml"),
      QV_EXAMPLE(10, "neo4j.toml"),
      QV_EXAMPLE(11, "oracle-xe.toml"),
      QV_EXAMPLE(12, "postgres.toml"),
      QV_EXAMPLE(13, "rabbitmq.toml"),
      QV_EXAMPLE(14, "redis.toml"),
  };
  return files;
}

}  // namespace agent::services

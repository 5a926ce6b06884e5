/*
 * Marshals mounts of several types, compares the JSON text exactly, then decodes it and compares
 * the result with the original. Fields left out of the text must therefore come back as their
 * defaults.
 */
#include "engine/api/types/mount/mount.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace engine::api::types::mount {
namespace {

TEST(Mount, LeavesOutEveryEmptyField) {
  struct Case {
    const char* name;
    Mount mount;
    const char* want;
  };
  Mount bind;
  bind.Type = "bind";
  bind.Source = "/src";
  bind.Target = "/app";
  // A present option record is written as {} although everything in it is empty; an unset one
  // would drop the key.
  bind.BindOptions = mount::BindOptions{};
  Mount volume;
  volume.Type = "volume";
  volume.Source = "data";
  volume.Target = "/data";
  volume.ReadOnly = true;
  // Filled by position, so the values follow the declaration order: NoCopy, Labels, Subpath,
  // DriverConfig.
  volume.VolumeOptions = mount::VolumeOptions{true, {}, "", Driver{"local", {{"o", "bind"}}}};
  Mount tmpfs;
  tmpfs.Type = "tmpfs";
  tmpfs.Target = "/tmp";
  // The mode is octal here but decimal in the JSON: 0700 is 7 * 64 = 448.
  tmpfs.TmpfsOptions = mount::TmpfsOptions{1024, 0700, {{"exec"}}};
  const Case cases[] = {
      {"empty", Mount{}, "{}"},
      {"bind with empty options", bind, R"({"Type":"bind","Source":"/src","Target":"/app","BindOptions":{}})"},
      {"volume",
       volume,
       R"({"Type":"volume","Source":"data","Target":"/data","ReadOnly":true,)"
       R"("VolumeOptions":{"NoCopy":true,"DriverConfig":{"Name":"local","Options":{"o":"bind"}}}})"},
      {"tmpfs",
       tmpfs,
       R"({"Type":"tmpfs","Target":"/tmp","TmpfsOptions":{"SizeBytes":1024,"Mode":448,"Options":[["exec"]]}})"},
  };
  for (const auto& c : cases) {
    auto text = base::json::Marshal(c.mount);
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
    Mount back;
    ASSERT_FALSE(base::json::Unmarshal(*text, &back)) << c.name;
    EXPECT_EQ(back, c.mount) << c.name;
  }
}

}  // namespace
}  // namespace engine::api::types::mount

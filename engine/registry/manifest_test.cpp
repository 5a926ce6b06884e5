/*
 * Runs real manifest bodies through the media-type registry and checks the manifest, the
 * descriptor and the error that come back. Small builder functions write the JSON by hand, because
 * the tests compare exact bytes and digests, which writing it through an encoder could change. The
 * registry lasts for the whole process, so tests that add to it must use a media type not taken
 * before. Other tests call the deserialized types directly, to tell their own checks from those of
 * the registered readers.
 */
#include "engine/registry/manifest.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json/codec.h"
#include "engine/registry/manifestlist.h"
#include "engine/registry/ocischema.h"
#include "engine/registry/schema2.h"

namespace engine::registry {
namespace {

// Well-formed sha256 digests of 64 equal digits. They only have to be told apart, and nothing is
// fetched by them.
const std::string kCfg = "sha256:" + std::string(64, 'c');
const std::string kL1 = "sha256:" + std::string(64, '1');
const std::string kL2 = "sha256:" + std::string(64, '2');

// The argument is pasted in as it is, so it must be empty or a whole field with its trailing
// comma; otherwise the body is not valid JSON.
std::string OCIManifest(const std::string& mediaTypeField) {
  return R"({"schemaVersion":2,)" + mediaTypeField + R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":7,"digest":")" +
         kCfg + R"("},"layers":[{"mediaType":"l","size":1,"digest":")" + kL1 +
         R"("},{"mediaType":"l","size":2,"digest":")" + kL2 + R"("}],"annotations":{"a":"b"}})";
}

// The config and the layer carry no media type of their own; the field passed in is the one for
// the manifest itself.
std::string Schema2Manifest(const std::string& mediaTypeField) {
  return R"({"schemaVersion":2,)" + mediaTypeField + R"("config":{"size":7,"digest":")" + kCfg +
         R"("},"layers":[{"size":1,"digest":")" + kL1 + R"("}]})";
}

// Both arguments are pasted before "manifests" and need their trailing commas. The entries differ
// on purpose: the first has a media type and a variant, the second has neither.
std::string List(const std::string& mediaTypeField, const std::string& extra = "") {
  return R"({"schemaVersion":2,)" + mediaTypeField + extra +
         R"("manifests":[{"mediaType":"m","size":10,"digest":")" + kL1 +
         R"(","platform":{"architecture":"arm64","os":"linux","variant":"v8"}},{"size":20,"digest":")" + kL2 +
         R"(","platform":{"architecture":"amd64","os":"linux"}}]})";
}

TEST(Descriptor, WritesOnlyWhatIsSetAndStandsForItself) {
  Descriptor empty;
  // A size of 0 counts as not set and is left out too, so an empty descriptor writes no field at
  // all.
  EXPECT_EQ(*base::json::Marshal(empty), "{}");
  Descriptor d{.MediaType = "m", .Size = 3, .Digest = kL1, .URLs = {"https://x"}, .Annotations = {{"k", "v"}},
               .Platform = api::types::ocispec::Platform{.Architecture = "amd64", .OS = "linux"}};
  EXPECT_EQ(*base::json::Marshal(d), R"({"mediaType":"m","size":3,"digest":")" + kL1 +
                                         R"(","urls":["https://x"],"annotations":{"k":"v"},"platform":{"architecture":"amd64","os":"linux"}})");
  // The addresses are compared to show that a reference to the object itself comes back and not a
  // copy.
  EXPECT_EQ(&d.Descriptor_(), &d);
}

TEST(ManifestRegistry, HoldsTheFourFormatsAndRefusesASecondRegistration) {
  bool called = false;
  // The new reader would set the flag if it ever ran. It must be refused at registration and stay
  // unused in the read below.
  base::Error err = RegisterManifestSchema(schema2::MediaTypeManifest, [&](std::string_view) {
    called = true;
    return UnmarshalResult{};
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), std::string("manifest media type registration would overwrite existing: ") +
                               schema2::MediaTypeManifest);
  // The first reader is still the one used.
  auto [m, desc, uerr] = UnmarshalManifest(schema2::MediaTypeManifest, Schema2Manifest(
      R"("mediaType":"application/vnd.velkor.distribution.manifest.v2+json",)"));
  EXPECT_FALSE(called);
  ASSERT_FALSE(uerr) << uerr.Message();
  ASSERT_TRUE(m);

  for (const char* mt : {manifestlist::MediaTypeManifestList, manifestlist::MediaTypeImageIndex,
                         ocischema::MediaTypeManifest}) {
    // An error is true when set, so this expects each registration to be refused; the table stays
    // unchanged for the other tests.
    EXPECT_TRUE(RegisterManifestSchema(mt, [](std::string_view) { return UnmarshalResult{}; })) << mt;
  }

  // A fresh type each run, as registrations last for the process.
  static int runs = 0;
  // The counter gives "...-1" on the first run and "...-2" on a repeat within the same process,
  // where the first name would already be taken.
  const std::string custom = "application/x-test-manifest-" + std::to_string(++runs);
  ASSERT_FALSE(RegisterManifestSchema(custom, [custom](std::string_view b) {
    return UnmarshalResult{nullptr, DescriptorOf(custom, b), base::Error()};
  }));
  // The result of the reader is passed on as it is: this one returns no manifest and no error, and
  // its descriptor counts the 3 bytes of "abc".
  auto [_, cdesc, cerr] = UnmarshalManifest(custom, "abc");
  EXPECT_FALSE(cerr);
  EXPECT_EQ(cdesc.Size, 3);

  auto [none, ndesc, nerr] = UnmarshalManifest("application/unknown", "{}");
  // A look-up that finds nothing names the type asked for, and the bytes are not read.
  EXPECT_EQ(nerr.Message(), "unsupported manifest media type: application/unknown");
}

TEST(OCIManifest, ReadsKeepsItsBytesAndRefersToConfigThenLayers) {
  std::string body = OCIManifest("");
  auto [m, desc, err] = UnmarshalManifest(ocischema::MediaTypeManifest, body);
  ASSERT_FALSE(err) << err.Message();
  // The descriptor carries the type the reader was registered for, although the body names none,
  // and its size and digest are those of the bytes as given.
  EXPECT_EQ(desc, (Descriptor{.MediaType = ocischema::MediaTypeManifest, .Size = static_cast<int64_t>(body.size()),
                              .Digest = base::SHA256Digest(body)}));
  auto refs = m->References();
  // One config and two layers make three references. The size is asserted before the indexing
  // below relies on it.
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].Digest, kCfg);
  EXPECT_EQ(refs[1].Digest, kL1);
  EXPECT_EQ(refs[2].Digest, kL2);
  auto [mt, payload, perr] = m->Payload();
  EXPECT_EQ(mt, ocischema::MediaTypeManifest);
  // The payload must be equal byte for byte, since a manifest encoded anew could have another
  // digest than the one it is known by.
  EXPECT_EQ(payload, body);
  EXPECT_FALSE(perr);

  // The registry returns the common base, so fields of one format, such as the annotations, are
  // reached by a cast to its own type.
  auto* oci = dynamic_cast<ocischema::DeserializedManifest*>(m.get());
  ASSERT_NE(oci, nullptr);
  EXPECT_EQ(oci->Target().Digest, kCfg);
  EXPECT_EQ(oci->Annotations.at("a"), "b");
  // MarshalJSON also gives back the stored bytes and does not encode the fields again.
  EXPECT_EQ(*oci->MarshalJSON(), body);
}

TEST(OCIManifest, RefusesAnIndexAndAnotherMediaType) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"schemaVersion":2,"manifests":[]})", "ocimanifest: expected manifest but found index"},
      {OCIManifest(R"("mediaType":"application/other",)"),
       "if present, mediaType in manifest should be 'application/vnd.oci.image.manifest.v1+json' not "
       "'application/other'"},
      {"{", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // On failure all three parts are checked: the message, no manifest and an empty descriptor, so
    // a caller cannot take half a result for a whole one.
    auto [m, desc, err] = UnmarshalManifest(ocischema::MediaTypeManifest, c.body);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(desc, Descriptor{});
  }
  // "manifests": null is no index.
  auto [m, desc, err] = UnmarshalManifest(ocischema::MediaTypeManifest, R"({"schemaVersion":2,"manifests":null})");
  EXPECT_FALSE(err) << err.Message();
}

TEST(Schema2Manifest, MustNameItsMediaType) {
  auto [m, desc, err] = UnmarshalManifest(schema2::MediaTypeManifest, Schema2Manifest(""));
  // The pair of quotes with nothing between them is the missing media type. This format requires
  // the field, whereas the OCI one accepts a body without it.
  EXPECT_EQ(err.Message(),
            "mediaType in manifest should be 'application/vnd.velkor.distribution.manifest.v2+json' not ''");

  std::string body = Schema2Manifest(R"("mediaType":"application/vnd.velkor.distribution.manifest.v2+json",)");
  auto [ok, okDesc, okErr] = UnmarshalManifest(schema2::MediaTypeManifest, body);
  ASSERT_FALSE(okErr) << okErr.Message();
  auto [mt, payload, perr] = ok->Payload();
  EXPECT_EQ(mt, schema2::MediaTypeManifest);
  EXPECT_EQ(payload, body);
  auto refs = ok->References();
  // The config comes first and then the layer, in the same order as for the OCI format.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].Digest, kCfg);
  EXPECT_EQ(refs[1].Digest, kL1);
}

TEST(DeserializedManifest, KeepsTheBytesEvenWhenReadingFailsAndWritesNothingBeforeReading) {
  // Used directly and not through the registry, which on failure returns no manifest whose state
  // could be looked at.
  schema2::DeserializedManifest m;
  auto before = m.MarshalJSON();
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().Message(), "JSON representation not initialized in DeserializedManifest");

  std::string bad = Schema2Manifest("");
  // True here means that an error came back: the body lacks the media type this format insists on.
  EXPECT_TRUE(m.UnmarshalJSON(bad));
  // The raw bytes are kept although the body was refused, so MarshalJSON succeeds from here on and
  // its result does not prove that the manifest is valid.
  EXPECT_EQ(*m.MarshalJSON(), bad);
  // The refused record was not stored.
  EXPECT_TRUE(m.Layers.empty());

  ocischema::DeserializedManifest o;
  EXPECT_EQ(o.MarshalJSON().error().Message(), "JSON representation not initialized in DeserializedManifest");
  // The list has the same rule, but its message names its own type.
  manifestlist::DeserializedManifestList l;
  EXPECT_EQ(l.MarshalJSON().error().Message(), "JSON representation not initialized in DeserializedManifestList");
}

TEST(ManifestList, ReadsEntriesWithTheirPlatformsAndRefersToTheirDescriptors) {
  std::string body = List(R"("mediaType":"application/vnd.velkor.distribution.manifest.list.v2+json",)");
  auto [m, desc, err] = UnmarshalManifest(manifestlist::MediaTypeManifestList, body);
  ASSERT_FALSE(err) << err.Message();
  // The type in the descriptor decides how the content is read when it is fetched again, so it
  // must be the one asked for.
  EXPECT_EQ(desc.MediaType, manifestlist::MediaTypeManifestList);
  EXPECT_EQ(desc.Digest, base::SHA256Digest(body));
  auto* list = dynamic_cast<manifestlist::DeserializedManifestList*>(m.get());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Manifests.size(), 2u);
  // The variant is written only for the first entry; the one for amd64 leaves it empty.
  EXPECT_EQ(list->Manifests[0].Platform,
            (manifestlist::PlatformSpec{.Architecture = "arm64", .OS = "linux", .Variant = "v8"}));
  // The "platform" key belongs to the entry, not to its descriptor.
  EXPECT_FALSE(list->Manifests[0].Descriptor_().Platform.has_value());
  auto refs = m->References();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0], (Descriptor{.MediaType = "m", .Size = 10, .Digest = kL1}));
  // The second entry names no media type, so its reference has an empty one; nothing is filled in
  // from the list.
  EXPECT_EQ(refs[1], (Descriptor{.Size = 20, .Digest = kL2}));
}

TEST(ManifestList, ChecksItsMediaTypeAsEachRegistrationRequires) {
  struct Case {
    std::string name, mediaType, body, message;  // message empty: accepted
  } cases[] = {
      {"list needs its type", manifestlist::MediaTypeManifestList, List(""),
       "mediaType in manifest list should be 'application/vnd.velkor.distribution.manifest.list.v2+json' not ''"},
      {"index without a type", manifestlist::MediaTypeImageIndex, List(""), ""},
      {"index with its type", manifestlist::MediaTypeImageIndex,
       List(R"("mediaType":"application/vnd.oci.image.index.v1+json",)"), ""},
      {"index with another type", manifestlist::MediaTypeImageIndex,
       List(R"("mediaType":"application/vnd.velkor.distribution.manifest.list.v2+json",)"),
       "if present, mediaType in image index should be 'application/vnd.oci.image.index.v1+json' not "
       "'application/vnd.velkor.distribution.manifest.list.v2+json'"},
      {"index with layers", manifestlist::MediaTypeImageIndex, List("", R"("layers":[],)"),
       "index: expected index but found manifest"},
      {"index with config", manifestlist::MediaTypeImageIndex, List("", R"("config":{},)"),
       "index: expected index but found manifest"},
      {"index with null layers", manifestlist::MediaTypeImageIndex, List("", R"("layers":null,)"), ""},
  };
  for (const auto& c : cases) {
    auto [m, desc, err] = UnmarshalManifest(c.mediaType, c.body);
    // A success has an empty message, so one comparison serves both the accepted and the refused
    // cases.
    EXPECT_EQ(err.Message(), c.message) << c.name;
    // A manifest comes back exactly when no error is expected.
    EXPECT_EQ(m != nullptr, c.message.empty()) << c.name;
    if (c.message.empty()) {
      // An index without a type of its own still gets the one it was asked for under.
      EXPECT_EQ(desc.MediaType, c.mediaType) << c.name;
    }
  }
}

TEST(ManifestList, PayloadTypeIsTheIndexTypeWhenNoneIsNamed) {
  manifestlist::DeserializedManifestList l;
  std::string body = List("");
  // Reading the list directly accepts a body without a media type, though the reader registered
  // for manifest lists refuses it. The check of the type thus belongs to the registered readers
  // and not to this type, unlike for schema2 manifests.
  ASSERT_FALSE(l.UnmarshalJSON(body));
  auto [mt, payload, err] = l.Payload();
  // With no type in the body, the payload falls back to the index type, the one whose registration
  // lets the field be missing.
  EXPECT_EQ(mt, manifestlist::MediaTypeImageIndex);
  EXPECT_EQ(payload, body);

  manifestlist::DeserializedManifestList named;
  ASSERT_FALSE(named.UnmarshalJSON(List(R"("mediaType":"application/vnd.velkor.distribution.manifest.list.v2+json",)")));
  // A type named in the body is served as it stands.
  EXPECT_EQ(std::get<0>(named.Payload()), manifestlist::MediaTypeManifestList);
}

TEST(ManifestList, EntriesWriteTheirPlatformAlways) {
  manifestlist::ManifestList l;
  l.SchemaVersion = 2;
  // The entry is left at its defaults apart from the digest, to show which of its fields are
  // written even when empty.
  l.Manifests.push_back({});
  l.Manifests.back().Digest = kL1;
  // The media type and size of the entry are left out as unset, and so is the variant, but
  // "platform" stays with an empty architecture and os. The descriptor's fields stand beside
  // "platform" in one object and are not nested.
  EXPECT_EQ(*base::json::Marshal(l),
            R"({"schemaVersion":2,"manifests":[{"digest":")" + kL1 + R"(","platform":{"architecture":"","os":""}}]})");
}

}  // namespace
}  // namespace engine::registry

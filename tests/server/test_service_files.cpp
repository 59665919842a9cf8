// GetFile and PutFile: bare names inside the GIS output folder only, never through a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "server/qxfilexfer.h"
#include "service_fixture.h"

namespace qxsvc {
namespace {

// Moves files both ways between a client and the server's output folder and compares the replies
// with the bytes on disk. GetFile turns an identifier and a format number into the contents of
// that format's files; PutFile takes an extension and data, picks a name itself and answers it.
// Each test that needs a server starts its own and plants or reads files directly through the
// fixture's path helpers. Refusals are judged by the error text that reaches the client and by
// what is on disk afterwards.
constexpr const char* kBase = "QX_NETBASE";

TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Counts the files directly in the folder; the iterator does not descend and subfolders add
// nothing. A link to a regular file counts too, because the check follows links.
size_t FilesIn(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(qxtest::PathOf(folder))) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Three dots are an ordinary name, while one or two dots mean a folder. Both slashes and the colon
// are refused whatever the platform, as are control characters up to 0x7f. The last case passes
// its length of 3, since a plain literal would end at the zero byte and test just "a".
TEST(FileTransfer, BareNameCheck) {
  struct Case {
    std::string name;
    bool bare;
  } cases[] = {
      {"QX_20240101120000_AAAAAAAAAB", true}, {"a.b", true}, {"...", true}, {"name with blanks", true},
      {"", false}, {".", false}, {"..", false}, {"../x", false}, {"sub/x", false}, {"sub\\x", false},
      {"C:x", false}, {"x:stream", false}, {"/abs", false}, {"\\\\host\\share", false},
      {std::string("a\nb"), false}, {std::string("a\tb"), false}, {std::string("a\x7f"), false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(sys::IsBareFileName(c.name), c.bare) << "'" << c.name << "'";
}

TEST(FileTransfer, GetFileReturnsTheFilesOfAFormatInListOrder) {
  TServiceServer server;
  auto client = server.Connect();
  qxtest::WriteBytes(server.Gis() + "QX_result.mif", Bytes("Version 300\n"));
  qxtest::WriteBytes(server.Gis() + "QX_result.mid", {});
  qxtest::WriteBytes(server.Gis() + "QX_result.xml", Bytes("<x/>"));
  // The explicit length keeps the leading zero byte; without it the string would be empty and the
  // check for format 3 would prove nothing about binary content.
  qxtest::WriteBytes(server.Gis() + "QX_result.xsd", Bytes(std::string("\0\1\2", 3)));

  // The empty MID still takes its place in the reply, so a client can rely on the position of each
  // file of the format.
  EXPECT_EQ(client->Call(kBase, "GetFile", {I(0), S("QX_result")}),
            TVariant::MakeArray({TVariant(Bytes("Version 300\n")), TVariant(TBytes{})}));
  EXPECT_EQ(client->Call(kBase, "GetFile", {I(3), S("QX_result")}),
            TVariant::MakeArray({TVariant(Bytes("<x/>")), TVariant(TBytes{0, 1, 2})}));
  // 256 has a low byte of zero: cut down to one byte it would pass for format 0 and return the MIF
  // and MID.
  for (int32_t format : {4, 5, 7, -1, 256}) {
    EXPECT_EQ(std::string(CallError(*client, kBase, "GetFile", {I(format), S("QX_result")}).what()),
              "Unsupported fileformat for file transfer.")
        << format;
  }
  // One file of the set missing fails the whole request.
  EXPECT_NE(std::string(CallError(*client, kBase, "GetFile", {I(1), S("QX_result")}).what()).find("QX_result.shp"),
            std::string::npos);
}

TEST(FileTransfer, GetFileRefusesEverythingButABareName) {
  TServiceServer server;
  auto client = server.Connect();
  // A file that a refused name would reach, beside and above the GIS folder.
  qxtest::WriteBytes(server.Program() + "secret.mif", Bytes("secret"));
  // Both files of the pair exist, so a name that got through would succeed instead of failing on a
  // missing file.
  qxtest::WriteBytes(server.Program() + "secret.mid", Bytes("secret"));
  platform::CreateDirectories(server.Gis() + "sub");
  qxtest::WriteBytes(server.Gis() + "sub" + platform::PathDelimiter() + "x.mif", Bytes("x"));
  qxtest::WriteBytes(server.Gis() + "sub" + platform::PathDelimiter() + "x.mid", Bytes("x"));
  const std::string refused[] = {"", ".", "..", "../secret", "..\\secret", "sub/x", "sub\\x",
                                 server.Program() + "secret", "C:secret", "x:y", std::string("QX_a\nb")};
  for (const std::string& id : refused) {
    const std::string message = CallError(*client, kBase, "GetFile", {I(0), S(id)}).what();
    // The text is compared because an error about a file that cannot be found would be the wrong
    // kind of refusal.
    EXPECT_NE(message.find("File identifier refused"), std::string::npos) << "'" << id << "': " << message;
  }
}

#ifndef _WIN32
TEST(FileTransfer, LinksAreNeitherReadNorWrittenThrough) {
  TServerOptions options;
  // Short names can be foreseen, unlike the long ones with their time stamp, so links can be
  // planted on the names tried first.
  options.shortFilenames = true;
  TServiceServer server(options);
  auto client = server.Connect();
  const std::string outside = server.Program() + "outside.txt";
  qxtest::WriteBytes(outside, Bytes("keep me"));
  std::filesystem::create_symlink(qxtest::PathOf(outside), qxtest::PathOf(server.Gis() + "QX_link.mif"));
  // The MID is an ordinary file, which leaves the linked MIF as the sole reason for the refusal.
  qxtest::WriteBytes(server.Gis() + "QX_link.mid", Bytes("mid"));
  EXPECT_NE(std::string(CallError(*client, kBase, "GetFile", {I(0), S("QX_link")}).what()).find("Not a regular file"),
            std::string::npos);

  // The first short names, planted as links to the outside file: PutFile must pass them by.
  for (const char* taken : {"QX_AAAAA.txt", "QX_AAAAB.txt"})
    std::filesystem::create_symlink(qxtest::PathOf(outside), qxtest::PathOf(server.Gis() + taken));
  const TVariant name = client->Call(kBase, "PutFile", {S("txt"), TVariant(Bytes("new"))});
  ASSERT_TRUE(name.IsString());
  EXPECT_NE(name.StringRef(), "QX_AAAAA.txt");
  EXPECT_NE(name.StringRef(), "QX_AAAAB.txt");
  EXPECT_EQ(qxtest::ReadBytes(server.Gis() + name.StringRef()), Bytes("new"));
  // A write through one of the planted links would show up here as changed content.
  EXPECT_EQ(qxtest::ReadBytes(outside), Bytes("keep me"));
}
#endif

TEST(FileTransfer, PutFileStoresTheBytesUnderAFreshName) {
  TServiceServer server;
  auto client = server.Connect();
  // Zero bytes at the start, inside and at the end, and a 255, would expose a transfer that treats
  // the data as text.
  const TBytes data = {0, 1, 0, 255, 'x', 0};
  const TVariant first = client->Call(kBase, "PutFile", {S("txt"), TVariant(data)});
  ASSERT_TRUE(first.IsString()) << first.Describe();
  EXPECT_TRUE(std::regex_match(first.StringRef(), std::regex("QX_[0-9]{14}_[A-Z]{10}\\.txt"))) << first.StringRef();
  EXPECT_EQ(qxtest::ReadBytes(server.Gis() + first.StringRef()), data);
  // An array of byte values is accepted as well; an empty array gives an empty file.
  const TVariant second = client->Call(kBase, "PutFile", {S("bin"), TVariant::MakeArray({I(7), I(8)})});
  EXPECT_EQ(qxtest::ReadBytes(server.Gis() + second.StringRef()), (TBytes{7, 8}));
  const TVariant empty = client->Call(kBase, "PutFile", {S("bin"), TVariant(TVariantArray{})});
  EXPECT_EQ(qxtest::ReadBytes(server.Gis() + empty.StringRef()), TBytes{});
  EXPECT_NE(first, second);
  // The file goes back with GetFile under its stem.
  const std::string stem = first.StringRef().substr(0, first.StringRef().size() - 4);
  qxtest::WriteBytes(server.Gis() + stem + ".kml", data);
  EXPECT_EQ(client->Call(kBase, "GetFile", {I(6), S(stem)}), TVariant::MakeArray({TVariant(data)}));
}

TEST(FileTransfer, PutFileRefusalsWriteNothing) {
  TServiceServer server;
  auto client = server.Connect();
  // Taken as a baseline, so the test need not assume that the folder is empty after the start.
  const size_t before = FilesIn(server.Gis());
  const std::string badExtensions[] = {"", ".", "..", "/txt", "a/b", "a\\b", "c:", "txt:stream", std::string("t\nx")};
  for (const std::string& ext : badExtensions) {
    const std::string message = CallError(*client, kBase, "PutFile", {S(ext), TVariant(Bytes("x"))}).what();
    EXPECT_NE(message.find("File extension refused"), std::string::npos) << "'" << ext << "': " << message;
  }
  // A text is refused although it could be read as bytes; the data has to be a byte array or an
  // array of byte values.
  for (const TVariant& data : {S("text is not an array"), I(5), TVariant::Null()}) {
    const std::string message = CallError(*client, kBase, "PutFile", {S("txt"), data}).what();
    EXPECT_EQ(message, "PutFile data must be a byte array.") << data.Describe();
  }
  EXPECT_EQ(FilesIn(server.Gis()), before);
  EXPECT_TRUE(std::filesystem::exists(qxtest::PathOf(server.Program() + "qxcorvane.ini")));
}

}  // namespace
}  // namespace qxsvc

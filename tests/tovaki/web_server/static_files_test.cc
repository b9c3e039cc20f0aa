/*
 * Checks the embedded web files against a hand-written list: each is looked up by name and
 * compared in storage form, content type and a piece of its content. The names gathered on the way
 * must then equal the full listing, so a file added or dropped on one side alone fails the test.
 * Finally, names that are only nearly right must find nothing.
 */
#include "tovaki/web_server/static_files.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tovaki/web_server/gunzip.h"

namespace tovaki::web_server {
namespace {

TEST(StaticFilesTest, EveryFileIsEmbeddedWithItsFormAndType) {
  struct Case {
    const char* name;
    Storage storage;
    const char* type;
    // A view can carry an explicit length, which the icon needs because its bytes start with
    // zeros.
    std::string_view content;  // held by the served content
  };
  const Case cases[] = {
      {"static/index.html", Storage::kPlain, "text/html; charset=utf-8",
       "<title>Downloads</title>"},
      {"static/app.js", Storage::kPlain, "text/javascript; charset=utf-8", "views.App"},
      {"static/bookshelf.js", Storage::kPlain, "text/javascript; charset=utf-8",
       "/allDownloads.json"},
      {"static/comic.js", Storage::kPlain, "text/javascript; charset=utf-8", "/comic/chapters/"},
      {"static/reader.js", Storage::kPlain, "text/javascript; charset=utf-8", "divWidth"},
      {"static/favicon.ico", Storage::kPlain, "image/x-icon", std::string_view("\0\0\1\0", 4)},
      {"static/vue.global.js.gz", Storage::kGzip, "application/x-javascript; charset=utf-8",
       "3.2.47"},
      {"static/vue-router.global.js.gz", Storage::kGzip, "application/x-javascript; charset=utf-8",
       "v4.1.6"},
      {"static/axios.min.js", Storage::kPlain, "text/javascript; charset=utf-8", "1.3.4"},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    names.push_back(c.name);
    auto file = FindStaticFile(c.name);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->name, c.name);
    EXPECT_EQ(file->storage, c.storage);
    EXPECT_EQ(file->content_type, c.type);
    std::string served(file->bytes);
    // Compressed files are unpacked first, as the text looked for is not readable in the gzip
    // bytes.
    if (c.storage == Storage::kGzip) served = testing::Gunzip(file->bytes);
    EXPECT_NE(served.find(c.content), std::string::npos);
  }
  std::vector<std::string> listed;
  for (const StaticFile& file : StaticFiles()) listed.emplace_back(file.name);
  // Vectors compare in order, so the rows above must follow the order of StaticFiles().
  EXPECT_EQ(listed, names);

  // Lookup is exact: no query, no missing folder, and no ".gz" left off.
  for (const char* missing : {"static/", "static/missing.js", "index.html", "static/index.html?x",
                              "static/vue.global.js", ""}) {
    EXPECT_FALSE(FindStaticFile(missing).has_value()) << missing;
  }
}

}  // namespace
}  // namespace tovaki::web_server

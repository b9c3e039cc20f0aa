// Encoding and decoding a list of 1,000 history-sized records beside the parser's own DOM round
// trip of the same text.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/data/json.h"
#include "tovaki/database/comic_center/records.h"

namespace {

using platform::Time;

using tovaki::comic_center::ComicView;

// Measures how fast a list of ComicView records is turned into JSON and back, with nlohmann's DOM
// doing the same work as the yardstick. The records are built once and encoded once into a text
// that both decoders read. Five closures then go to CompareRates together, and the printing code
// picks their rates by position, so the two orders must match.
std::vector<ComicView> MakeRecords() {
  std::vector<ComicView> records(1000);
  for (int i = 0; i < 1000; ++i) {
    auto& r = records[i];
    r.id = "5f" + std::to_string(100000 + i) + "a1b2c3d4e5f6";
    r.created_at = Time::FromUnix(1709964302 + i, 123000000, 8 * 3600);
    r.updated_at = r.created_at;
    // Multibyte characters sit beside <, > and &, so the encoder meets both kinds in one string.
    r.title = "漫画标题 " + std::to_string(i) + " <Special & Edition>";
    r.author = "作者名";
    r.pages_count = 200 + i;
    r.eps_count = 12;
    r.finished = i % 2 == 0;
    // This is JSON array text held as a value, with quotes of its own.
    r.categories = R"(["全彩","长篇","纯爱"])";
    r.thumb_original_name = "cover.jpg";
    r.thumb_file_server = "https://storage.example.invalid";
    r.thumb_path = "tobeimg/" + std::to_string(i) + "/cover.jpg";
    r.description = "一段介绍文字，一段介绍文字，一段介绍文字。Some description text here.";
    r.chinese_team = "汉化组";
    r.tags = R"(["标签一","标签二","tag three"])";
    r.views_count = 12345;
    r.likes_count = 678;
    r.last_view_ep_order = 3;
    r.last_view_ep_title = "第3话";
    r.last_view_picture_rank = 17;
    r.last_view_time = Time::FromUnix(1709970000 + i, 5000000, 8 * 3600);
  }
  return records;
}

}  // namespace

int main() {
  const auto records = MakeRecords();
  const std::string text = platform::ToJson(records);
  // Collects a size from each pass, so the results are used and the work cannot be optimised away.
  size_t sink = 0;

  auto encode = [&] { sink += platform::ToJson(records).size(); };
  auto decode = [&] {
    // A fresh vector per pass puts the cost of building the records into the figure.
    std::vector<ComicView> out;
    (void)platform::FromJson(text, out, platform::JsonMode::kInterface);
    sink += out.size();
  };
  auto round_trip = [&] {
    std::vector<ComicView> out;
    (void)platform::FromJson(platform::ToJson(records), out, platform::JsonMode::kInterface);
    sink += out.size();
  };
  // size() of a parsed array is its element count, 1,000 here.
  auto dom_parse = [&] { sink += nlohmann::json::parse(text).size(); };
  auto dom_round_trip = [&] { sink += nlohmann::json::parse(text).dump().size(); };

  auto rates = bench::CompareRates({encode, decode, round_trip, dom_parse, dom_round_trip}, 20, 7);
  std::fprintf(stderr, "JSON, a list of 1,000 history-sized records (%zu bytes)\n", text.size());
  bench::PrintRate("encode (ToJson)", rates[0]);
  bench::PrintRate("decode (FromJson, interface mode)", rates[1]);
  bench::PrintRate("encode + decode", rates[2]);
  bench::PrintRate("nlohmann DOM parse", rates[3]);
  bench::PrintRate("nlohmann DOM parse + dump", rates[4]);
  // Both are rates, so 60 against 50 passes per second gives 1.2, and above 1 means ToJson and
  // FromJson are faster.
  bench::PrintRatio("encode+decode / DOM round trip", rates[2] / rates[4], ">= 1.0");
  bench::PrintRatio("decode / DOM parse", rates[1] / rates[3], "none");
  // The exit status is 1 only if sink ended at zero.
  return sink == 0;
}

// Encoding and decoding a list of 1,000 history-sized records beside the parser's own DOM round
// trip of the same text.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/json.h"

namespace {

using platform::Field;
using platform::Time;

// The shape of a reading-history record: a comic's columns and the reading position.
struct HistoryLike {
  std::string id;
  Time created_at;
  Time updated_at;
  std::string title;
  std::string author;
  int32_t pages_count = 0;
  int32_t eps_count = 0;
  bool finished = false;
  std::string categories;
  std::string thumb_original_name;
  std::string thumb_file_server;
  std::string thumb_path;
  std::string description;
  std::string chinese_team;
  std::string tags;
  bool like = false;
  bool favourite = false;
  int32_t view_count = 0;
  int32_t likes_count = 0;
  int32_t last_view_ep_order = 0;
  std::string last_view_ep_title;
  int32_t last_view_picture_rank = 0;
  Time last_view_time;

  static constexpr auto Fields() {
    return std::tuple{
        Field{"id", "", &HistoryLike::id},
        Field{"createdAt", "", &HistoryLike::created_at},
        Field{"updatedAt", "", &HistoryLike::updated_at},
        Field{"title", "", &HistoryLike::title},
        Field{"author", "", &HistoryLike::author},
        Field{"pagesCount", "", &HistoryLike::pages_count},
        Field{"epsCount", "", &HistoryLike::eps_count},
        Field{"finished", "", &HistoryLike::finished},
        Field{"categories", "", &HistoryLike::categories},
        Field{"thumbOriginalName", "", &HistoryLike::thumb_original_name},
        Field{"thumbFileServer", "", &HistoryLike::thumb_file_server},
        Field{"thumbPath", "", &HistoryLike::thumb_path},
        Field{"description", "", &HistoryLike::description},
        Field{"chineseTeam", "", &HistoryLike::chinese_team},
        Field{"tags", "", &HistoryLike::tags},
        Field{"like", "", &HistoryLike::like},
        Field{"favourite", "", &HistoryLike::favourite},
        Field{"viewCount", "", &HistoryLike::view_count},
        Field{"likesCount", "", &HistoryLike::likes_count},
        Field{"lastViewEpOrder", "", &HistoryLike::last_view_ep_order},
        Field{"lastViewEpTitle", "", &HistoryLike::last_view_ep_title},
        Field{"lastViewPictureRank", "", &HistoryLike::last_view_picture_rank},
        Field{"lastViewTime", "", &HistoryLike::last_view_time},
    };
  }
};

std::vector<HistoryLike> MakeRecords() {
  std::vector<HistoryLike> records(1000);
  for (int i = 0; i < 1000; ++i) {
    auto& r = records[i];
    r.id = "5f" + std::to_string(100000 + i) + "a1b2c3d4e5f6";
    r.created_at = Time::FromUnix(1709964302 + i, 123000000, 8 * 3600);
    r.updated_at = r.created_at;
    r.title = "漫画标题 " + std::to_string(i) + " <Special & Edition>";
    r.author = "作者名";
    r.pages_count = 200 + i;
    r.eps_count = 12;
    r.finished = i % 2 == 0;
    r.categories = R"(["全彩","长篇","纯爱"])";
    r.thumb_original_name = "cover.jpg";
    r.thumb_file_server = "https://storage.example.invalid";
    r.thumb_path = "tobeimg/" + std::to_string(i) + "/cover.jpg";
    r.description = "一段介绍文字，一段介绍文字，一段介绍文字。Some description text here.";
    r.chinese_team = "汉化组";
    r.tags = R"(["标签一","标签二","tag three"])";
    r.view_count = 12345;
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
  size_t sink = 0;

  auto encode = [&] { sink += platform::ToJson(records).size(); };
  auto decode = [&] {
    std::vector<HistoryLike> out;
    (void)platform::FromJson(text, out, platform::JsonMode::kInterface);
    sink += out.size();
  };
  auto round_trip = [&] {
    std::vector<HistoryLike> out;
    (void)platform::FromJson(platform::ToJson(records), out, platform::JsonMode::kInterface);
    sink += out.size();
  };
  auto dom_parse = [&] { sink += nlohmann::json::parse(text).size(); };
  auto dom_round_trip = [&] { sink += nlohmann::json::parse(text).dump().size(); };

  auto rates = bench::CompareRates({encode, decode, round_trip, dom_parse, dom_round_trip}, 20, 7);
  std::fprintf(stderr, "JSON, a list of 1,000 history-sized records (%zu bytes)\n", text.size());
  bench::PrintRate("encode (ToJson)", rates[0]);
  bench::PrintRate("decode (FromJson, interface mode)", rates[1]);
  bench::PrintRate("encode + decode", rates[2]);
  bench::PrintRate("nlohmann DOM parse", rates[3]);
  bench::PrintRate("nlohmann DOM parse + dump", rates[4]);
  bench::PrintRatio("encode+decode / DOM round trip", rates[2] / rates[4], ">= 1.0");
  bench::PrintRatio("decode / DOM parse", rates[1] / rates[3], "none");
  return sink == 0;
}

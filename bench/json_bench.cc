// Encoding and decoding a list of 1,000 history-sized records beside the parser's own DOM round
// trip of the same text, and the decoding beside simdjson's On-Demand parser (the one our decoder
// reads with) walking the same members into the same records by hand.
#include <simdjson.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "bench/bench_util.h"
#include "platform/data/json.h"
#include "tovaki/database/comic_center/records.h"

namespace {

using platform::Time;

using tovaki::comic_center::ComicView;

// Builds the records from the index alone, so each run encodes the same values. Multi-byte text,
// `<`, `&` and JSON arrays held as strings keep the string handling from being trivially plain
// ASCII.
std::vector<ComicView> MakeRecords() {
  std::vector<ComicView> records(1000);
  for (int i = 0; i < 1000; ++i) {
    auto& r = records[i];
    // Starting from 100000 keeps the middle part at six digits for every index (100000 to 100999),
    // so all ids are 20 characters long.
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
    r.views_count = 12345;
    r.likes_count = 678;
    r.last_view_ep_order = 3;
    r.last_view_ep_title = "第3话";
    r.last_view_picture_rank = 17;
    r.last_view_time = Time::FromUnix(1709970000 + i, 5000000, 8 * 3600);
  }
  return records;
}

// Reads `value` into `member` as the record's field type asks.
template <typename T>
bool ReadMember(simdjson::simdjson_result<simdjson::ondemand::value> found, T& member) {
  simdjson::ondemand::value value;
  // `get` returns an error code, so a true condition means failure. A member missing from the
  // object arrives here as an error in `found`, and `member` keeps its old value.
  if (found.get(value)) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    // The view points into the parser's own buffer, which the next document reuses, so the text
    // has to be copied into the record.
    std::string_view text;
    if (value.get_string().get(text)) return false;
    member.assign(text);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.get_bool().get(member)) return false;
  } else if constexpr (std::is_same_v<T, Time>) {
    std::string_view text;
    if (value.get_string().get(text)) return false;
    auto time = Time::ParseRfc3339(text);
    if (!time) return false;
    member = *time;
  } else {
    // Integer fields of other widths share this branch: the number is read as 64 bits, then
    // converted to the field's type. A fraction, a string or null fails in `get_int64`.
    int64_t number = 0;
    if (value.get_int64().get(number)) return false;
    member = static_cast<T>(number);
  }
  return true;
}

// The records of `text` decoded with simdjson On-Demand: each of the record's members looked up
// by name in the record's order (the order they were written in, so each look-up finds it next)
// and read into it.
bool DecodeOnDemand(simdjson::ondemand::parser& parser, const simdjson::padded_string& text,
                    std::vector<ComicView>& out) {
  simdjson::ondemand::document document;
  if (parser.iterate(text).get(document)) return false;
  simdjson::ondemand::array array;
  if (document.get_array().get(array)) return false;
  // On-Demand parses while the loop advances, so malformed text can surface in any `element`;
  // `get_object` passes that error on.
  for (auto element : array) {
    simdjson::ondemand::object object;
    if (element.get_object().get(object)) return false;
    ComicView& record = out.emplace_back();
    bool ok = true;
    // Expands to one look-up per entry of `Fields()`, run left to right. A fold cannot break out,
    // so `ok &&` skips the remaining reads after the first failure.
    std::apply(
        [&](const auto&... fields) {
          ((ok = ok && ReadMember(object[fields.json], record.*fields.member)), ...);
        },
        ComicView::Fields());
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main() {
  const auto records = MakeRecords();
  const std::string text = platform::ToJson(records);
  // Collects a size from every routine, so that the work has a used result and cannot be optimized
  // away.
  size_t sink = 0;

  auto encode = [&] { sink += platform::ToJson(records).size(); };
  // The vector is new on each call, so its allocations are timed, just as in `on_demand`.
  auto decode = [&] {
    std::vector<ComicView> out;
    (void)platform::FromJson(text, out, platform::JsonMode::kInterface);
    sink += out.size();
  };
  auto round_trip = [&] {
    std::vector<ComicView> out;
    (void)platform::FromJson(platform::ToJson(records), out, platform::JsonMode::kInterface);
    sink += out.size();
  };
  auto dom_parse = [&] { sink += nlohmann::json::parse(text).size(); };
  auto dom_round_trip = [&] { sink += nlohmann::json::parse(text).dump().size(); };
  // Parser and padded copy live outside the lambda: the parser's buffers are reused between calls,
  // and the padding copy is not timed.
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(text);
  auto on_demand = [&] {
    std::vector<ComicView> out;
    if (!DecodeOnDemand(parser, padded, out)) bench::Die("simdjson could not read the text");
    sink += out.size();
  };

  // The order of this list gives the indices used below: 0 is `encode`, 5 is `on_demand`.
  // Inserting a routine shifts the rates and both ratios.
  const bench::Rounds rounds = bench::RatesByRound(
      {encode, decode, round_trip, dom_parse, dom_round_trip, on_demand}, 20, 7);
  std::vector<double> rates;
  for (size_t i = 0; i < 6; ++i) rates.push_back(rounds.Highest(i));
  std::fprintf(stderr, "JSON, a list of 1,000 history-sized records (%zu bytes)\n", text.size());
  bench::PrintRate("encode (ToJson)", rates[0]);
  bench::PrintRate("decode (FromJson, interface mode)", rates[1]);
  bench::PrintRate("encode + decode", rates[2]);
  bench::PrintRate("nlohmann DOM parse", rates[3]);
  bench::PrintRate("nlohmann DOM parse + dump", rates[4]);
  bench::PrintRate("simdjson On-Demand into the records", rates[5]);
  // Compares `round_trip` (2) with `dom_round_trip` (4); the next line compares `decode` (1) with
  // `on_demand` (5).
  bench::Ratio("json_round_trip_vs_nlohmann_dom", rounds.Ratio(2, 4), "at least 1.0");
  bench::Ratio("json_decode_vs_simdjson", rounds.Ratio(1, 5), "at least 0.8");
  // Exits with 0 when `sink` is nonzero.
  return sink == 0;
}

/*
 * Generates a fixed set of comics and draws their pictures only when one is asked for.
 * MakeSampleCatalogue derives the fields from the comic's index by modular arithmetic, with no
 * random source, and draws nothing: it only records a path for each picture. DrawSamplePicture
 * later takes such a path, finds the entry that holds it and hands it to one of three drawing
 * functions, which paint an image and encode it as JPEG. Comic colours come from a hash of the id,
 * so no state is kept between calls.
 */
#include "tests/support/sample_catalogue.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "platform/image/image.h"

namespace tovaki::testing {
namespace {

constexpr int kComics = 48;

constexpr std::array<std::string_view, 6> kCategories = {
    "Adventure", "Romance", "Comedy", "Mystery", "Science Fiction", "Slice of Life"};
constexpr std::array<std::string_view, 12> kAdjectives = {
    "Silent", "Crimson", "Paper",    "Lantern", "Midnight", "Glass",
    "Hidden", "Little",  "Northern", "Velvet",  "Broken",   "Golden"};
constexpr std::array<std::string_view, 12> kNouns = {"Harbor",  "Garden",   "Comet",      "Library",
                                                     "Orchard", "Station",  "Kingdom",    "Tide",
                                                     "Letters", "Carousel", "Lighthouse", "Market"};
constexpr std::array<std::string_view, 12> kAuthors = {
    "Mira Tanaka", "Oskar Lind", "Ada Moreau",  "Ren Ishida",   "Lucia Ferro", "Tom Quill",
    "Yara Haddad", "Ivo Petrov", "Nell Archer", "Kai Sorensen", "Sana Okafor", "Jun Mori"};
constexpr std::array<std::string_view, 10> kTags = {
    "cats", "travel", "magic", "school", "robots", "food", "music", "sea", "detective", "winter"};
constexpr std::array<std::string_view, 4> kTeams = {"Night Owl Scans", "Harbor Lights",
                                                    "Paper Lanterns", "Team Comet"};

std::string Title(int i) {
  std::string_view adjective = kAdjectives[i % 12];
  // The factor 5 shares no divisor with 12, so twelve comics in a row get twelve different nouns,
  // and i / 12 moves the pairing on by one in the next dozen. Index 0 gives "The Silent Harbor",
  // index 12 "The Silent Garden"; the 48 pairs of adjective and noun stay distinct.
  std::string_view noun = kNouns[(i * 5 + i / 12) % 12];
  if (i % 3 == 1) return fmt::format("{} {}", adjective, noun);
  if (i % 3 == 2) return fmt::format("{} of the {}", noun, adjective);
  return fmt::format("The {} {}", adjective, noun);
}

std::string Day(int days_after_start) {
  using namespace std::chrono;
  const sys_days day = sys_days(year{2023} / January / 1) + days(days_after_start);
  const year_month_day date(day);
  return fmt::format("{:04}-{:02}-{:02}T08:30:00Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

uint32_t Hash(std::string_view text) {
  // 32-bit FNV-1a, whose unsigned multiplication is meant to wrap. The values of std::hash may
  // differ between standard libraries, and the colours would differ with them.
  uint32_t hash = 2166136261u;
  for (char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash;
}

// Takes a non-negative hue in degrees, and saturation and value from 0 to 1. The 60-degree sector
// decides which channel gets the full chroma c and which the partial x; m then lifts all three.
// Hue 80, saturation 0.5 and value 0.55 give c = 0.275, x = 0.183, m = 0.275 and so (117, 140,
// 70).
Rgb FromHsv(double hue, double saturation, double value) {
  const double c = value * saturation;
  const double h = std::fmod(hue, 360.0) / 60.0;
  const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  double r = 0, g = 0, b = 0;
  if (h < 1) {
    r = c, g = x;
  } else if (h < 2) {
    r = x, g = c;
  } else if (h < 3) {
    g = c, b = x;
  } else if (h < 4) {
    g = x, b = c;
  } else if (h < 5) {
    r = x, b = c;
  } else {
    r = c, b = x;
  }
  const double m = value - c;
  auto byte = [&](double v) { return static_cast<uint8_t>(std::lround((v + m) * 255)); };
  return {byte(r), byte(g), byte(b)};
}

Rgb ComicColour(const CatalogueComic& comic) { return FromHsv(Hash(comic.id) % 360, 0.55, 0.45); }

platform::Image Blank(int width, int height, Rgb colour) {
  platform::Image image{width, height,
                        std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  FillRect(image, 0, 0, width, height, colour);
  return image;
}

// Breaks `text` into lines of at most `columns` characters at spaces.
std::vector<std::string> Wrap(std::string_view text, size_t columns) {
  std::vector<std::string> lines;
  std::string line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    // A word longer than `columns` still gets a line of its own, uncut. With 11 columns,
    // "Lighthouse of the Paper" becomes "Lighthouse", "of the" and "Paper", since "of the Paper"
    // would need 12.
    if (!line.empty() && line.size() + 1 + word.size() > columns) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    start = end + 1;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

void DrawCentred(platform::Image& image, std::string_view text, int y, int scale, Rgb colour) {
  DrawText(image, text, (image.width - TextWidth(text, scale)) / 2, y, scale, colour);
}

std::vector<uint8_t> Jpeg(const platform::Image& image) {
  auto bytes = platform::EncodeJpeg(image, 85);
  return bytes ? std::move(*bytes) : std::vector<uint8_t>{};
}

std::vector<uint8_t> DrawCover(const CatalogueComic& comic) {
  const Rgb background = ComicColour(comic);
  const Rgb white{255, 255, 255};
  platform::Image image = Blank(kSampleCoverWidth, kSampleCoverHeight, background);
  FillRect(image, 24, 24, kSampleCoverWidth - 48, kSampleCoverHeight - 48,
           FromHsv(Hash(comic.id) % 360, 0.35, 0.7));
  FillRect(image, 36, 36, kSampleCoverWidth - 72, kSampleCoverHeight - 72, background);
  int y = 90;
  for (const auto& line : Wrap(comic.title, 11)) {
    DrawCentred(image, line, y, 6, white);
    y += 60;
  }
  DrawCentred(image, comic.author, kSampleCoverHeight - 170, 3, {230, 230, 230});
  DrawCentred(
      image,
      fmt::format("{} EPISODE{}", comic.episodes.size(), comic.episodes.size() == 1 ? "" : "S"),
      kSampleCoverHeight - 110, 3, {230, 230, 230});
  return Jpeg(image);
}

std::vector<uint8_t> DrawPage(const CatalogueComic& comic, const CatalogueEpisode& episode,
                              int rank) {
  const int width = kSamplePageWidth, height = kSamplePageHeight;
  const Rgb ink{30, 30, 36};
  platform::Image image = Blank(width, height, SamplePageColour(comic, episode.order, rank));
  // The title band.
  FillRect(image, 0, 0, width, height / 8, ink);
  DrawText(image, comic.title, 32, 36, 4, {255, 255, 255});
  DrawText(image, fmt::format("EPISODE {}", episode.order), 32, 36 + 44, 3, {200, 200, 210});
  // Panel borders: an outer frame from below the band to 58% of the height, split at 37% of the
  // height and at 55% of the width.
  const int top = height / 8 + 24, bottom = height * 58 / 100, border = 6;
  FillRect(image, 24, top, width - 48, border, ink);
  FillRect(image, 24, bottom, width - 48, border, ink);
  FillRect(image, 24, top, border, bottom - top, ink);
  FillRect(image, width - 24 - border, top, border, bottom - top, ink);
  FillRect(image, 24, height * 37 / 100, width - 48, border, ink);
  FillRect(image, width * 55 / 100, top, border, height * 37 / 100 - top, ink);
  // The page number.
  const int pages = static_cast<int>(episode.pictures.size());
  DrawCentred(image, fmt::format("PAGE {} / {}", rank, pages), height * 64 / 100, 10, ink);
  return Jpeg(image);
}

std::vector<uint8_t> DrawCategory(const CatalogueCategory& category, int number) {
  const Rgb background = FromHsv(number * 60 + 20, 0.5, 0.55);
  platform::Image image = Blank(300, 300, background);
  FillRect(image, 16, 16, 268, 268, FromHsv(number * 60 + 20, 0.4, 0.75));
  FillRect(image, 24, 24, 252, 252, background);
  int y = 120;
  const auto lines = Wrap(category.title, 9);
  // Two lines start 24 pixels higher, which keeps the block near the middle: "Science Fiction"
  // wraps to two, at y 96 and 140.
  if (lines.size() > 1) y -= 24;
  for (const auto& line : lines) {
    DrawCentred(image, line, y, 4, {255, 255, 255});
    y += 44;
  }
  return Jpeg(image);
}

}  // namespace

Rgb SamplePageColour(const CatalogueComic& comic, int64_t order, int rank) {
  // order is 64-bit, so the sum does not wrap at 32 bits. Successive pages turn the hue by 71
  // degrees, which has no common factor with 360, so the pages of one episode differ in hue; the
  // saturation cycles through 0.25, 0.35 and 0.45.
  const double hue = static_cast<double>((Hash(comic.id) + order * 29 + rank * 71) % 360);
  return FromHsv(hue, 0.25 + 0.1 * (rank % 3), 0.93);
}

SampleCatalogue MakeSampleCatalogue(const std::string& file_server) {
  SampleCatalogue catalogue;
  for (size_t n = 0; n < kCategories.size(); ++n) {
    catalogue.categories.push_back({std::string(kCategories[n]),
                                    fmt::format("Sample comics of {}", kCategories[n]), file_server,
                                    fmt::format("categories/{}.jpg", n + 1)});
  }
  for (int i = 0; i < kComics; ++i) {
    CatalogueComic comic;
    comic.id = fmt::format("sample-{:02}", i + 1);
    comic.title = Title(i);
    comic.thumb_file_server = file_server;
    comic.thumb_path = comic.id + "/cover.jpg";
    comic.author = kAuthors[(i * 7) % kAuthors.size()];
    comic.categories = {std::string(kCategories[i % 6])};
    // Odd indexes keep one category. Even ones get a second unless the formula lands on the first
    // again: index 0 yields 2 and adds Comedy, index 4 yields 22 % 6 = 4, its own category, and
    // adds none.
    if (i % 2 == 0 && (i * 5 + 2) % 6 != i % 6) {
      comic.categories.emplace_back(kCategories[(i * 5 + 2) % 6]);
    }
    comic.tags = {std::string(kTags[i % 10])};
    if ((i * 3 + 1) % 10 != i % 10) comic.tags.emplace_back(kTags[(i * 3 + 1) % 10]);
    comic.chinese_team = kTeams[i % kTeams.size()];
    comic.description = fmt::format("A sample comic drawn on the spot: {} by {}, in {} episodes.",
                                    comic.categories[0], comic.author, 1 + (i * 5 + 3) % 8);
    comic.likes = (i * 37) % 500 + 10;
    // The added remainder makes the order by views differ from the order by likes: index 10 has
    // 380 likes and 4950 views, index 9 only 343 likes but 5368 views.
    comic.views = comic.likes * 13 + (i * 101) % 1000;
    comic.finished = i % 4 != 0;
    comic.created_at = Day(i * 9);
    comic.updated_at = Day(i * 9 + 30);
    // The description above uses the same formula, so the two must change together. Eight comics
    // in a row cover the counts 1 to 8 once each.
    const int episodes = 1 + (i * 5 + 3) % 8;
    for (int order = 1; order <= episodes; ++order) {
      CatalogueEpisode episode{
          fmt::format("{}-ep{}", comic.id, order), fmt::format("Episode {}", order), order, {}};
      // Ranges from 6 to 14: index 0 has 9 pages in episode 1, 12 in episode 2 and 6 in episode 3.
      const int pages = 6 + (i + order * 3) % 9;
      for (int rank = 1; rank <= pages; ++rank) {
        episode.pictures.push_back({fmt::format("{}-{}-{}", comic.id, order, rank), file_server,
                                    fmt::format("{}/{}/{}.jpg", comic.id, order, rank)});
      }
      comic.episodes.push_back(std::move(episode));
    }
    catalogue.comics.push_back(std::move(comic));
  }
  return catalogue;
}

std::optional<std::vector<uint8_t>> DrawSamplePicture(const SampleCatalogue& catalogue,
                                                      const std::string& path) {
  for (size_t n = 0; n < catalogue.categories.size(); ++n) {
    if (catalogue.categories[n].thumb_path == path) {
      return DrawCategory(catalogue.categories[n], static_cast<int>(n));
    }
  }
  // Without a slash, find gives npos and the whole path is taken as the id; it can then match a
  // comic but none of its picture paths, and ends at the last return.
  const std::string id = path.substr(0, path.find('/'));
  auto comic = std::find_if(catalogue.comics.begin(), catalogue.comics.end(),
                            [&](const CatalogueComic& c) { return c.id == id; });
  if (comic == catalogue.comics.end()) return std::nullopt;
  if (path == comic->thumb_path) return DrawCover(*comic);
  for (const auto& episode : comic->episodes) {
    for (size_t rank = 0; rank < episode.pictures.size(); ++rank) {
      if (episode.pictures[rank].path == path) {
        return DrawPage(*comic, episode, static_cast<int>(rank + 1));
      }
    }
  }
  return std::nullopt;
}

}  // namespace tovaki::testing

// The sample catalogue a person can try the reader with: comics, categories and their pictures,
// generated and drawn on the spot (no outside content), for the stand-in of the comic service
// that tovaki-sample runs and that the interface's tests read from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/bitmap_text.h"
#include "tests/support/comic_catalogue.h"

namespace tovaki::testing {

struct SampleCatalogue {
  std::vector<CatalogueCategory> categories;
  std::vector<CatalogueComic> comics;  // in the service's default order
};

// Picture sizes in pixels.
inline constexpr int kSamplePageWidth = 800;
inline constexpr int kSamplePageHeight = 1130;
inline constexpr int kSampleCoverWidth = 480;
inline constexpr int kSampleCoverHeight = 640;

// 48 comics ("sample-01" to "sample-48") in 6 categories, with 1 to 8 episodes of 6 to 14 pages
// each, their authors, tags, teams, likes, views and creation times varied so that every filter
// and sort order of the service gives a different list. Every picture's file server is
// `file_server`; paths are "<comic id>/cover.jpg", "<comic id>/<episode order>/<rank>.jpg" and
// "categories/<n>.jpg". Deterministic.
SampleCatalogue MakeSampleCatalogue(const std::string& file_server);

// The JPEG of the picture at `path` of `catalogue`: a cover with the title, author and episode
// count; a page with the comic's title, the episode and "PAGE <rank> / <pages>"; a category cover
// with its title. Nothing for a path the catalogue does not have.
std::optional<std::vector<uint8_t>> DrawSamplePicture(const SampleCatalogue& catalogue,
                                                      const std::string& path);

// The flat colour of page `rank` of episode `order` of `comic`, which fills the whole page but
// its title band (the top eighth), its page number (from 62% to 80% of the height) and the panel
// borders: the point at a quarter of the width and 40% of the height always shows it. Pixel
// checks compare against it.
Rgb SamplePageColour(const CatalogueComic& comic, int64_t order, int rank);

}  // namespace tovaki::testing

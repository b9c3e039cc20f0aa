// A reading history entry of the size the service's comics give, for the history benchmarks.
#pragma once

#include <string>

#include "tovaki/database/comic_center/records.h"

namespace bench {

// The entry of the comic `number`: the fields a comic's page fills, with a description of 200
// bytes and three tags; no times and no reading position, which each benchmark sets or leaves
// to the store.
inline tovaki::comic_center::ComicView HistoryEntry(int number) {
  tovaki::comic_center::ComicView view;
  view.id = "5821859b5f6b9a4f93dbf6e" + std::to_string(number);
  view.title = "Comic title number " + std::to_string(number);
  view.author = "Author";
  view.pages_count = 120;
  view.eps_count = 6;
  view.categories = R"(["全彩","長篇","純愛"])";
  view.thumb_original_name = "cover.jpg";
  view.thumb_file_server = "https://img1.qiro.invalid";
  view.thumb_path = "tobeimg/abcdef0123456789.jpg";
  view.description = std::string(200, 'd');
  view.tags = R"(["tag one","tag two","tag three"])";
  view.views_count = 123456;
  return view;
}

}  // namespace bench

// Importing comic packages back into the library: the download rows into the library database and
// the picture and cover files into the download folder, replacing what the library held for that
// comic id.
//
// A package comes from another device or a file of unknown origin, so everything in it that names
// a place is checked before anything is written: the comic id must be one plain path element and
// every picture's `localPath` exactly "<comic id>/<ep order>/<rank>", named once. Entries are
// streamed with bounds taken from the manifest, so a package cannot inflate into more than it
// declares, and the manifest cannot declare more than the archive can hold. The whole comic
// folder is staged inside the download folder and swapped with the old one around the commit of
// the rows (import_swap.h); a failure, or the end of the process, leaves the library as it was,
// rows and files alike.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/archive/stream.h"
#include "platform/archive/zip_reader.h"
#include "platform/base/result.h"

namespace tovaki {

class App;

// Opens the entry `name` of a package for reading; fails when there is no such entry or it cannot
// be opened.
using EntryOpener =
    std::function<platform::Result<std::unique_ptr<platform::ByteSource>>(const std::string& name)>;

// An opener of `archive`'s entries by exact name; `archive` must outlive it.
EntryOpener ZipEntryOpener(const platform::ZipReader& archive);

// Imports the package `open` reads: "data.js" (with or without its "data = " prefix), "logo" when
// present, and each picture's `srcPath`, whose contents can inflate to at most `content_limit`
// bytes. Once the import is committed, sends "事务 : <localPath>" per picture row stored, then
// "写入 : <localPath>" per picture file put in place. Fails, having changed nothing, with the
// error of opening, reading or parsing "data.js", "unsafe comic id : <id>",
// "comic id of <n> bytes is longer than a file name can be", "unsafe picture path : <localPath>",
// "unsafe entry name : <srcPath>", "unsafe cover path : <thumbLocalPath>",
// "unsafe picture format : <format>", "unsafe cover format : <format>",
// "duplicate episode id : <id>", "duplicate picture id : <id>",
// "duplicate picture path : <localPath>", "entry named by two pictures : <srcPath>",
// "picture <localPath> is larger than 268435456 bytes",
// "the package declares <n> bytes, more than its entries can hold", an entry's read error (one
// larger than the manifest allows fails with "<name> is larger than <n> bytes"), a file system
// error or the database's. The calling thread; the library lock is held for the rows'
// transaction and the swap of the folders.
platform::Result<void> importComicArchive(App& app, const EntryOpener& open,
                                          uint64_t content_limit);

// The most the entries of `archive` can inflate to: Deflate makes at most 1032 bytes of one.
uint64_t PackageContentLimit(const platform::ZipReader& archive);

// Imports the package ZIP at `path`. Fails with the archive's error or the import's.
platform::Result<void> importComicDownload(App& app, std::string_view path);

// Imports every ".zip" (with importComicDownload) and ".tvi" (with importComicDownloadTvi) file of
// `folder`, by name order, passing over each one's failure. Fails only when the folder cannot be
// listed.
platform::Result<void> importComicDownloadDir(App& app, std::string_view folder);

}  // namespace tovaki

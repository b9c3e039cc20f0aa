// The method rows of the exports and imports of downloaded comics.
#include <string>
#include <vector>

#include "tovaki/app.h"
#include "tovaki/cbz.h"
#include "tovaki/export_pdf.h"
#include "tovaki/import.h"
#include "tovaki/jpeg_export.h"
#include "tovaki/method_table.h"
#include "tovaki/transfer.h"
#include "tovaki/tvi.h"

namespace tovaki {
namespace {

// An export that answers a text together with its failure: the failure wins.
template <typename Params, ExportOutcome (*Export)(App&, const Params&)>
Result<std::string> Answer(App& app, const Params& params) {
  // ExportOutcome is not a Result, so this adapter turns it into one. Export is a template
  // argument, which makes each instance an ordinary function with nothing captured, and a function
  // of another signature fails to compile.
  return Export(app, params).ToResult();
}

}  // namespace

// Builds the table afresh on each call. The strings are separate from the C++ identifiers:
// renaming a function leaves its method name as it was, and a changed string compiles without
// complaint.
std::vector<MethodRow> ExportMethods() {
  using namespace forms;
  // Functions that return an ExportOutcome go through Answer, with the same parameter type named
  // in the form and in Answer; the others are passed directly. A row's form does not follow from
  // its parameter type: exportComicDownloadToCbzsZip takes ExportComicParams through StrictJson,
  // while its neighbours take the same struct through Json.
  return {
      {"exportComicDownload",
       Json<ExportComicParams>(Answer<ExportComicParams, exportComicDownload>)},
      {"exportAnyComicDownloadsToZip", Json<ExportComicsParams>(exportAnyComicDownloadsToZip)},
      {"exportComicDownloadToCbzsZip", StrictJson<ExportComicParams>(exportComicDownloadToCbzsZip)},
      {"exportComicDownloadToCbz", Json<ExportComicParams>(exportComicDownloadToCbz)},
      {"exportComicJpegsEvenNotFinish", Json<ExportComicParams>(exportComicJpegsEvenNotFinish)},
      {"exportComicDownloadToJPG", Json<ExportComicParams>(exportComicDownloadToJPG)},
      {"exportComicDownloadJpegZip",
       Json<ExportComicParams>(Answer<ExportComicParams, exportComicDownloadJpegZip>)},
      {"convertImageToJPEG100", StrictJson<ConvertImageParams>(convertImageToJPEG100)},
      {"exportComicDownloadToPDF", Json<ExportComicParams>(exportComicDownloadToPDF)},
      {"exportComicDownloadToPDFFolder", Json<ExportComicParams>(exportComicDownloadToPDFFolder)},
      {"exportComicDownloadToTvi",
       Json<ExportComicParams>(Answer<ExportComicParams, exportComicDownloadToTvi>)},
      {"exportAnyComicDownloadsToTvi", Json<ExportComicsParams>(exportAnyComicDownloadsToTvi)},
      {"importComicDownloadTvi", Text(importComicDownloadTvi)},
      {"exportComicUsingSocket", Text(exportComicUsingSocket)},
      {"exportComicUsingSocketExit", None(exportComicUsingSocketExit)},
      {"importComicDownloadUsingSocket", Text(importComicDownloadUsingSocket)},
      {"importComicDownload", Text(importComicDownload)},
      {"importComicDownloadDir", Text(importComicDownloadDir)},
  };
}

}  // namespace tovaki

#include "tovaki/export_viewer.h"

#include <span>

#include "tovaki/utils/embedded_file.h"

namespace tovaki {

// Made by the build from tovaki/export_viewer/index.html (tovaki/CMakeLists.txt).
std::span<const EmbeddedFile> EmbeddedExportViewer();

std::string_view ExportViewerPage() { return EmbeddedExportViewer().front().bytes; }

}  // namespace tovaki

// The one entry through which the user interface reaches the native side.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace tovaki {

class App;

// Runs the method named exactly `method` (case matters, no trimming) of `app`'s method table with
// its text parameter and returns its result text. Fails with "method not found : <method>" for a
// name not in the table, with the conversion error of the parameter, or with the operation's
// error. Any thread; calls run concurrently. Fatal errors of the operation propagate as
// platform::FatalError. The method "methodNames" (parameter ignored) answers the JSON array of
// every name of the table, sorted.
platform::Result<std::string> FlatInvoke(App& app, std::string_view method,
                                         std::string_view params);

}  // namespace tovaki

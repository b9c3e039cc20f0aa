// Emptying the response cache and the remote image cache, and trimming both by age.
//
// The operations run on the calling thread and keep the call open until they end. A picture's row
// and file go together under its per-image lock (tovaki/image.h), so that no lookup, read or
// download of that picture runs between the two; no database lock is held during file work, and
// no lock at all while an event is sent. A file that cannot be removed is written to standard
// error as "clean error : remove <file>: <reason>" and the cleaning goes on; a later `clean` or
// `cleanImageCache` removes it.
#pragma once

#include <cstdint>

#include "platform/base/result.h"

namespace tovaki {

class App;

// `clean`: sends the "EXPORT" event "清理网络缓存" and empties the response cache, then proceeds
// as cleanImageCache. The response cache's error is returned before the images are touched.
platform::Result<void> clean(App& app);

// `cleanImageCache`: sends "清理图片缓存" and removes every row of the image index (compacting the
// library database), sends "清理图片文件" and removes everything in the remote image folder, then
// sends "清理结束". The index's error is returned at once, with nothing else removed. A remote
// image folder that cannot be made again raises FatalError.
platform::Result<void> cleanImageCache(App& app);

// `autoClean`: removes what was last used more than `age_seconds` before now (a negative age
// reaches into the future), compared in whole Unix seconds: the response-cache rows saved before
// that (compacting its database), then the cached pictures in batches of 10, oldest first, each
// batch's rows before their files, and compacts the library database at the end. A picture used
// while the trim runs keeps its row and file. Sends no events. Returns the first database error;
// what was removed before it stays removed.
platform::Result<void> autoClean(App& app, int64_t age_seconds);

}  // namespace tovaki

// Settings that hold secrets (the account password and the session token), protected at rest.
//
// A protected value is "tvk1:" followed by the standard Base64 of an AES-256-GCM sealing of the
// clear text under a random 32-byte key that belongs to the user and lives outside the data
// folder, in <user data folder>/tovaki/secrets.key (folder 0700, file 0600). Copying the data
// folder to another account or machine therefore does not carry the secrets along. Values stored
// without the prefix (left by older data) are clear text and are read as they are.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "tovaki/database/properties/properties.h"

namespace tovaki::secrets {

// The prefix that marks a protected value.
inline constexpr std::string_view kProtectedPrefix = "tvk1:";

// The folder of the user's secrets key: $XDG_DATA_HOME/tovaki when XDG_DATA_HOME is an absolute
// path, else $HOME/.local/share/tovaki (HOME falling back to the password database). Fails when
// no home folder can be found.
platform::Result<std::string> KeyFolder();

// The path of the key file inside KeyFolder().
platform::Result<std::string> KeyFilePath();

// Seals `clear_text` under the user's key, creating the folder and the key file on first use
// (two processes racing to create it end up sharing one key). Empty text stays empty: there is
// nothing to hide and a cleared value must not need the key. Fails with the key file's error.
platform::Result<std::string> Protect(std::string_view clear_text);

// The clear text of a stored value: a value without kProtectedPrefix is returned unchanged; a
// protected one is opened with the user's key. Fails with "illegal base64 data at input byte N",
// "cannot decrypt", or the key file's error (which names the file, never the value).
platform::Result<std::string> Reveal(std::string_view stored);

// Reads the setting `key` of `settings` (default empty) and answers its clear text. A value that
// cannot be revealed reads as empty, with a warning on standard error naming the setting and the
// reason. Fatal errors of the settings store propagate. Any thread.
std::string LoadSecretProperty(properties::Store& settings, std::string_view key);

// Saves the setting `key` protected. Fails with the key file's error or the store's write error;
// neither ever contains the value. Any thread.
platform::Result<void> SaveSecretProperty(properties::Store& settings, std::string_view key,
                                          std::string_view clear_text);

}  // namespace tovaki::secrets

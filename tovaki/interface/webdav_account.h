// The WebDAV account the history page syncs through, kept in the settings with its password
// sealed by the secrets store (tovaki/secrets.h), so that the password is never kept in the clear
// on disk nor sent back to the page.
//
// Rows of the method table:
//   saveWebDavAccount {"root","username","file","password","forgetPassword"}: saves the account;
//       an empty "password" keeps the saved one, "forgetPassword": true with none forgets it.
//       Answers the saved account as loadWebDavAccount does.
//   loadWebDavAccount: {"root","username","file","passwordSaved"}, never the password.
//   mergeHistoriesFromSavedWebDav: mergeHistoriesFromWebDav with the saved account; the same
//       answer and errors, or "no WebDAV account is saved" when no address is.
// A password left in the clear by an older page (a value without the sealed prefix) is used as
// it is and sealed by the first of these rows that reads it.
#pragma once

#include <string_view>
#include <vector>

#include "tovaki/method_table.h"

namespace tovaki::interface {

// The settings of the account.
inline constexpr std::string_view kWebDavRootKey = "webDavRoot";
inline constexpr std::string_view kWebDavUsernameKey = "webDavUsername";
inline constexpr std::string_view kWebDavPasswordKey = "webDavPassword";
inline constexpr std::string_view kWebDavFileKey = "webDavFile";

// The rows above.
std::vector<MethodRow> WebDavAccountMethods();

}  // namespace tovaki::interface

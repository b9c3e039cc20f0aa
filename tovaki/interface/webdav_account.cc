/*
 * Keeps the WebDAV account in the settings and merges histories through it. The page saves and
 * loads the account as JSON, and the password goes in but does not come back: the answer only
 * tells whether one is stored. Passwords are stored sealed. One found in clear text is sealed
 * whenever the account is loaded or its password is needed, and stays usable if sealing fails. The
 * merge reads everything from the settings, so the page need not send the password again.
 */
#include "tovaki/interface/webdav_account.h"

#include <cstdio>
#include <string>
#include <tuple>

#include "platform/data/json.h"
#include "platform/data/record.h"
#include "tovaki/app.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/history_sync.h"
#include "tovaki/secrets.h"

namespace tovaki::interface {
namespace {

using platform::Result;

// What the page sends to save.
struct AccountForm {
  std::string root;
  std::string username;
  std::string file;
  std::string password;  // empty: the saved one stays
  // Counts only when `password` is empty; a new password wins over it.
  bool forget_password = false;

  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{
        Field{"root", "", &AccountForm::root},
        Field{"username", "", &AccountForm::username},
        Field{"file", "", &AccountForm::file},
        Field{"password", "", &AccountForm::password},
        Field{"forgetPassword", "", &AccountForm::forget_password},
    };
  }
};

// What the page is told of the saved account.
struct SavedAccount {
  std::string root;
  std::string username;
  std::string file;
  // True for a sealed password that can no longer be opened as well, since loading does not try to
  // open it.
  bool password_saved = false;

  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{
        Field{"root", "", &SavedAccount::root},
        Field{"username", "", &SavedAccount::username},
        Field{"file", "", &SavedAccount::file},
        Field{"passwordSaved", "", &SavedAccount::password_saved},
    };
  }
};

// An empty value means no password is saved, so it is not one to seal.
bool LeftInTheClear(const std::string& stored) {
  return !stored.empty() && !stored.starts_with(secrets::kProtectedPrefix);
}

// Seals the password `clear` an older page saved as it was, unless another was saved since.
// Failing that, the clear value stays usable and standard error says why it stays.
void SealLeftInTheClear(properties::Store& settings, const std::string& clear) {
  auto sealed = secrets::Protect(clear);
  // A failed Protect is carried over as the error of the same result type, so one check below
  // reports both failures. The swap compares with `clear`, which keeps a password saved in the
  // meantime from being overwritten by the old one.
  auto replaced = sealed
                      ? properties::ReplacePropertyIf(settings, kWebDavPasswordKey, clear, *sealed)
                      : Result<bool>(std::unexpected(sealed.error()));
  if (!replaced) {
    std::fprintf(stderr, "the saved %.*s stays in clear text: %s\n",
                 static_cast<int>(kWebDavPasswordKey.size()), kWebDavPasswordKey.data(),
                 replaced.error().message.c_str());
  }
}

// The saved password in the clear (empty when none is saved). Fails when a sealed one cannot be
// opened (the user's key is gone or another), saying so.
Result<std::string> SavedPassword(properties::Store& settings) {
  const std::string stored = properties::LoadProperty(settings, kWebDavPasswordKey, "");
  if (LeftInTheClear(stored)) {
    SealLeftInTheClear(settings, stored);
    // The copy read above is returned whether or not sealing worked.
    return stored;
  }
  auto clear = secrets::Reveal(stored);
  if (!clear) {
    // Only the message is extended, so the page can tell the user what to do and the cause stays
    // readable.
    clear.error().message =
        "the saved WebDAV password cannot be read (type it again): " + clear.error().message;
  }
  return clear;
}

Result<std::string> LoadAccount(properties::Store& settings) {
  SavedAccount account;
  account.root = properties::LoadProperty(settings, kWebDavRootKey, "");
  account.username = properties::LoadProperty(settings, kWebDavUsernameKey, "");
  account.file = properties::LoadProperty(settings, kWebDavFileKey, "");
  const std::string stored = properties::LoadProperty(settings, kWebDavPasswordKey, "");
  if (LeftInTheClear(stored)) SealLeftInTheClear(settings, stored);
  // Taken from the copy read before sealing; either way a password is stored.
  account.password_saved = !stored.empty();
  return platform::ToJson(account);
}

Result<std::string> SaveAccount(properties::Store& settings, const AccountForm& form) {
  // Three cases: a typed password is sealed and saved, an empty one with forgetPassword clears the
  // saved one, and an empty one alone leaves it. The password goes first, so if it cannot be
  // saved, TRY returns with root, username and file untouched.
  if (!form.password.empty()) {
    TRY(secrets::SaveSecretProperty(settings, kWebDavPasswordKey, form.password));
  } else if (form.forget_password) {
    TRY(properties::SaveProperty(settings, kWebDavPasswordKey, ""));
  }
  TRY(properties::SaveProperty(settings, kWebDavRootKey, form.root));
  TRY(properties::SaveProperty(settings, kWebDavUsernameKey, form.username));
  TRY(properties::SaveProperty(settings, kWebDavFileKey, form.file));
  // Answers with what the settings now hold, read back, in the same form as loadWebDavAccount.
  return LoadAccount(settings);
}

Result<void> MergeHistoriesFromSavedWebDav(App& app) {
  properties::Store& settings = app.properties();
  WebDavHistoryFile account;
  account.root = properties::LoadProperty(settings, kWebDavRootKey, "");
  // The root stands for the whole account: without it the merge ends here, before the password is
  // opened.
  if (account.root.empty()) {
    return platform::Fail(platform::ErrorKind::kNotFound, "no WebDAV account is saved");
  }
  account.username = properties::LoadProperty(settings, kWebDavUsernameKey, "");
  // A password that cannot be opened ends the call here, before any merge is tried.
  account.password = TRY(SavedPassword(settings));
  account.file = properties::LoadProperty(settings, kWebDavFileKey, "");
  return MergeHistoriesFromWebDav(app.comic_center(), account);
}

}  // namespace

std::vector<MethodRow> WebDavAccountMethods() {
  using namespace forms;
  // InterfaceMethods appends these rows to its own. Handlers take the settings store or, where
  // they need more of the program, the App.
  return {
      {"saveWebDavAccount", StrictJson<AccountForm>(SaveAccount)},
      {"loadWebDavAccount", None(LoadAccount)},
      {"mergeHistoriesFromSavedWebDav", None(MergeHistoriesFromSavedWebDav)},
  };
}

}  // namespace tovaki::interface

// The account methods of the interface: the session (its token renewed once a day from the stored
// credentials), the stored credentials themselves, and the account operations of the service.
//
// The password and the token are kept sealed in the settings (tovaki/secrets.h); only the
// getters turn them back into clear text for the interface.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/json.h"
#include "platform/net/crypto.h"
#include "qiro/client.h"
#include "qiro/operations.h"
#include "tovaki/app.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/method_table.h"
#include "tovaki/secrets.h"
#include "tovaki/utils/time.h"

namespace tovaki {
namespace {

using platform::Field;

constexpr std::string_view kUsernameKey = "username";
constexpr std::string_view kPasswordKey = "password";
constexpr std::string_view kTokenKey = "token";

// A saved token is trusted for one day after it was obtained.
constexpr int64_t kTokenLifetimeMillis = 86'400'000;

struct UpdatePasswordParams {
  std::string old_password;
  std::string new_password;

  static constexpr auto Fields() {
    return std::tuple{Field{"oldPassword", "", &UpdatePasswordParams::old_password},
                      Field{"newPassword", "", &UpdatePasswordParams::new_password}};
  }
};

struct ResetPasswordParams {
  std::string email;
  int64_t question_no = 0;
  std::string answer;

  static constexpr auto Fields() {
    return std::tuple{Field{"email", "", &ResetPasswordParams::email},
                      Field{"questionNo", "", &ResetPasswordParams::question_no},
                      Field{"answer", "", &ResetPasswordParams::answer}};
  }
};

// Signs in with the stored credentials; on success the client carries the new token and the
// store keeps it with its time. Saving is best effort: the session works without it and the
// next start simply signs in again.
Result<void> Login(App& app) {
  const std::string username = properties::LoadProperty(app.properties(), kUsernameKey, "");
  const std::string password = secrets::LoadSecretProperty(app.properties(), kPasswordKey);
  if (username.empty() || password.empty())
    return platform::Fail(platform::ErrorKind::kInvalidInput, " 需要设定用户名和密码 ");
  const std::string token = TRY(qiro::Login(app.qiro(), username, password));
  (void)secrets::SaveSecretProperty(app.properties(), kTokenKey, token);
  (void)properties::SaveTokenTime(app.properties(), utils::Timestamp());
  return {};
}

// Reuses the saved token while it is younger than one day, else signs in again. Never an
// error: a failed renewal only means the interface has to ask for credentials.
std::string PreLogin(App& app) {
  const std::string token = secrets::LoadSecretProperty(app.properties(), kTokenKey);
  const int64_t token_time = properties::LoadTokenTime(app.properties()).value_or(0);
  if (!token.empty() && token_time > 0 && utils::Timestamp() - kTokenLifetimeMillis < token_time) {
    app.qiro().SetToken(token);
    return "true";
  }
  return Login(app) ? "true" : "false";
}

// Makes the saved token unusable. The client's token stays: requests under way and until the
// next login keep working, and the next PreLogin signs in afresh. A failed write is the error: the
// user must learn that the token is still saved.
Result<void> ClearToken(App& app) {
  TRY(secrets::SaveSecretProperty(app.properties(), kTokenKey, ""));
  return properties::SaveTokenTime(app.properties(), 0);
}

Result<void> UpdatePassword(App& app, const UpdatePasswordParams& params) {
  TRY(qiro::UpdatePassword(app.qiro(), params.old_password, params.new_password));
  // Only now, so that a refused change cannot lock later automatic logins out.
  (void)secrets::SaveSecretProperty(app.properties(), kPasswordKey, params.new_password);
  return {};
}

Result<void> UpdateAvatar(App& app, std::string_view base64) {
  const std::vector<uint8_t> picture = TRY(platform::crypto::Base64Decode(base64));
  return qiro::UpdateAvatar(app.qiro(), picture);
}

}  // namespace

std::vector<MethodRow> AccountMethods() {
  using namespace forms;
  return {
      {"preLogin", None(PreLogin)},
      {"login", None(Login)},
      {"register", StrictJson<qiro::records::RegisterDto>(qiro::Register)},
      {"clearToken", None(ClearToken)},
      {"getUsername", None([](properties::Store& settings) {
         return properties::LoadProperty(settings, kUsernameKey, "");
       })},
      {"setUsername", Text([](properties::Store& settings, std::string_view name) {
         return properties::SaveProperty(settings, kUsernameKey, name);
       })},
      {"getPassword", None([](properties::Store& settings) {
         return secrets::LoadSecretProperty(settings, kPasswordKey);
       })},
      {"setPassword", Text([](properties::Store& settings, std::string_view password) {
         return secrets::SaveSecretProperty(settings, kPasswordKey, password);
       })},
      {"userProfile", None(AsJson(qiro::UserProfile))},
      {"punchIn", None(AsJson(qiro::PunchIn))},
      {"updatePassword", StrictJson<UpdatePasswordParams>(UpdatePassword)},
      {"updateSlogan", Text(qiro::UpdateSlogan)},
      {"updateAvatar", Text(UpdateAvatar)},
      {"forgotPassword", Text(AsJson(qiro::ForgotPassword))},
      {"resetPassword", StrictJson<ResetPasswordParams>(
                            AsJson([](qiro::Session& session, const ResetPasswordParams& p) {
                              return qiro::ResetPassword(session, p.email, p.question_no, p.answer);
                            }))},
  };
}

}  // namespace tovaki

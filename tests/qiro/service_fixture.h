// A fake of the comic service shared by the tests of one suite, and a service client pointed at
// it: every test starts signed in, with no overrides and an empty record, and must not leave a
// request the fake found faulty.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "qiro/client.h"
#include "tests/support/fake_qiro.h"

namespace qiro {

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = std::make_unique<tovaki::testing::FakeQiro>(); }
  static void TearDownTestSuite() { fake_.reset(); }

  void SetUp() override {
    fake_->ClearOverrides();
    fake_->ClearRecord();
    fake_->SetCredentials(std::string(tovaki::testing::FakeQiro::kEmail),
                          std::string(tovaki::testing::FakeQiro::kPassword));
    session_.SetHttpClient(fake_->NewClient());
    session_.SetToken(fake_->IssueToken());
  }
  void TearDown() override { EXPECT_THAT(fake_->faults(), ::testing::IsEmpty()); }

  static tovaki::testing::FakeQiro& fake() { return *fake_; }
  // The session every request of the test goes through.
  Session& session() { return session_; }

 private:
  Session session_;
  static inline std::unique_ptr<tovaki::testing::FakeQiro> fake_;
};

}  // namespace qiro

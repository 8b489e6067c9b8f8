#include <gtest/gtest.h>

#include "base/error.h"

namespace hoplark {
namespace {

TEST(IoErrorTest, WindowsCodesGiveTheirKinds) {
  struct Case {
    std::uint32_t code;
    IoErrorKind kind;
  };
  for (auto c : {Case{2, IoErrorKind::NotFound}, Case{3, IoErrorKind::NotFound}, Case{15, IoErrorKind::NotFound},
                 Case{53, IoErrorKind::NotFound}, Case{67, IoErrorKind::NotFound},
                 Case{5, IoErrorKind::PermissionDenied}, Case{80, IoErrorKind::AlreadyExists},
                 Case{183, IoErrorKind::AlreadyExists}, Case{32, IoErrorKind::Uncategorized},
                 Case{33, IoErrorKind::Uncategorized}, Case{87, IoErrorKind::Uncategorized}}) {
    auto e = IoError::from_windows(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.windows_code(), c.code);
  }
}

TEST(IoErrorTest, KindsHaveTheirDescriptions) {
  EXPECT_EQ(describe(IoErrorKind::NotFound), "entity not found");
  EXPECT_EQ(describe(IoErrorKind::PermissionDenied), "permission denied");
  EXPECT_EQ(describe(IoErrorKind::AlreadyExists), "entity already exists");
  EXPECT_EQ(describe(IoErrorKind::InvalidInput), "invalid input parameter");
  EXPECT_EQ(describe(IoErrorKind::InvalidData), "invalid data");
  EXPECT_EQ(describe(IoErrorKind::UnexpectedEof), "unexpected end of file");
  EXPECT_EQ(describe(IoErrorKind::Other), "other error");
  EXPECT_EQ(describe(IoErrorKind::Uncategorized), "uncategorized error");
}

TEST(IoErrorTest, SharingViolationIsOnly32And33) {
  EXPECT_TRUE(is_sharing_violation(IoError::from_windows(32)));
  EXPECT_TRUE(is_sharing_violation(IoError::from_windows(33)));
  EXPECT_FALSE(is_sharing_violation(IoError::from_windows(5)));
  EXPECT_FALSE(is_sharing_violation(IoError::with_message(IoErrorKind::Uncategorized, "32")));
}

TEST(ErrorTest, ChainPrintsJoinedByColons) {
  Error root("CreateFileW failed", IoError::with_message(IoErrorKind::NotFound, "gone"));
  Error mid("the phone list could not be read", root);
  Error top("start-up", mid);
  EXPECT_EQ(top.to_string(), "start-up: the phone list could not be read: CreateFileW failed: gone");
  ASSERT_NE(top.io(), nullptr);
  EXPECT_EQ(top.io()->kind(), IoErrorKind::NotFound);
}

TEST(ErrorTest, WindowsCodesAreEightLowerCaseHexDigits) {
  EXPECT_EQ(hex_code(0x800706BA), "0x800706ba");
  EXPECT_EQ(hex_code(5), "0x00000005");
  EXPECT_EQ(Error::windows("ImpersonateNamedPipeClient", 0x80070005).to_string(),
            "ImpersonateNamedPipeClient failed: 0x80070005");
}

}  // namespace
TEST(HresultTest, FromAWindowsError) {
  EXPECT_EQ(hresult_from_windows_error(0), 0u);
  EXPECT_EQ(hresult_from_windows_error(5), 0x80070005u);
  EXPECT_EQ(hresult_from_windows_error(0x1234ABCD), 0x8007ABCDu);
  EXPECT_EQ(hresult_from_windows_error(0x8009000B), 0x8009000Bu);
}

}  // namespace hoplark

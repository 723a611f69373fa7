// What a failed request answers and logs: every failure answered with its own text and logged with the
// request's line, except a name leading out of the backup area, answered with the fixed text alone.
#include "requests/failure_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logging.h"
#include "texts.h"
#include "unit/log_capture.h"

namespace cairnvault {
namespace {

using cairnshared::Error;
using cairnshared::ErrorKind;
using ::testing::ElementsAreArray;

TEST(FailureReply, TextAndLogLine) {
  struct Case {
    Error error;
    std::string reply;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {{ErrorKind::outside_backup_area, texts::kNotInBackupDir, 0},
       "Directory is not in the backup dir!",
       {}},
      {{ErrorKind::os, "No such file or directory (os error 2)", 2},
       "No such file or directory (os error 2)",
       {"cairnvault|error|Unable to count backup! error = No such file or directory (os error 2)"}},
      {{ErrorKind::area_unavailable, "backup_dir /b is missing; is its disk mounted?", 0},
       "backup_dir /b is missing; is its disk mounted?",
       {"cairnvault|error|Unable to count backup! error = backup_dir /b is missing; is its disk mounted?"}},
      {{ErrorKind::other, texts::kNulInName, 0},
       "file name contained an unexpected NUL byte",
       {"cairnvault|error|Unable to count backup! error = file name contained an unexpected NUL byte"}},
  };
  for (const auto& [error, reply, logged] : cases) {
    SCOPED_TRACE(error.text);
    LogCapture capture({&logs::main()});
    EXPECT_EQ(failure_reply(error, texts::kLogCountFailed), reply);
    EXPECT_THAT(capture.lines(), ElementsAreArray(logged));
  }
}

// Each request logs with its own line.
TEST(FailureReply, TheRequestsLine) {
  LogCapture capture({&logs::main()});
  const Error error{ErrorKind::os, "Permission denied (os error 13)", 13};
  EXPECT_EQ(failure_reply(error, texts::kLogDeleteFailed), "Permission denied (os error 13)");
  EXPECT_EQ(failure_reply(error, texts::kLogAclFailed), "Permission denied (os error 13)");
  EXPECT_THAT(
      capture.lines(),
      ElementsAreArray({"cairnvault|error|Unable to delete backup! error = Permission denied (os error 13)",
                        "cairnvault|error|Unable to get ACLs! error = Permission denied (os error 13)"}));
}

}  // namespace
}  // namespace cairnvault

// A mode step that runs out of memory ends the process with the step's status and a message.
#include "cli/modes.hpp"

#include <gtest/gtest.h>

#include <new>

namespace vq::cli {
namespace {

TEST(StepOrAbort, GivesBackTheResultOrAbortsWithTheStepsStatus) {
    EXPECT_EQ(stepOrAbort(4, Console(true), [] { return std::string("done"); }), "done");
    for (int status : {2, 3, 4}) {
        EXPECT_EXIT(stepOrAbort(status, Console(true), []() -> int { throw std::bad_alloc(); }),
                    testing::ExitedWithCode(status), "^ABORTED: Out of memory\\.\n$");
    }
}

}  // namespace
}  // namespace vq::cli

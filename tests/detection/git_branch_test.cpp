// The branch read from a working tree's files, never from git itself.
#include "detection/git_branch.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using kestrova::detection::git_branch;
using kestrova::testing::TempDir;

TEST(GitBranch, ReadsTheCheckedOutBranchWhereverTheTreeIsEntered) {
    TempDir t;
    const std::string sha = "0123456789abcdef0123456789abcdef01234567";
    t.write("repo/.git/HEAD", "ref: refs/heads/feature/range-view\n");
    t.write("repo/src/deep/file.cpp", "");
    t.write("detached/.git/HEAD", sha + "\n");
    // A worktree: ".git" is a file naming the real git folder, relative or absolute.
    t.write("main/.git/worktrees/wt/HEAD", "ref: refs/heads/hotfix\r\n");
    t.write("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
    t.write("wt-abs/.git", "gitdir: " + t.str("main/.git/worktrees/wt") + "\n");
    t.write("odd/.git/HEAD", "ref: refs/remotes/origin/x\n");
    t.write("spaces/.git/HEAD", "ref: refs/heads/a b\n");
    t.write("badfile/.git", "not a pointer\n");
    t.write("plain/file", "");
    struct Case {
        std::string folder;
        std::optional<std::string> branch;
    } cases[] = {
        {"repo", "feature/range-view"},
        {"repo/src/deep", "feature/range-view"},
        {"detached", "0123456"},
        {"wt", "hotfix"},
        {"wt-abs", "hotfix"},
        {"odd", std::nullopt},
        {"spaces", std::nullopt},
        {"badfile", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(git_branch(t.path() / c.folder), c.branch);
    }
    // A folder outside every tree above is as its nearest existing parent: the temp folder may
    // itself sit in a checkout.
    EXPECT_EQ(git_branch(t.path() / "plain"), git_branch(t.path()));
    EXPECT_EQ(git_branch(t.path() / "missing" / "folder"), git_branch(t.path()));
}

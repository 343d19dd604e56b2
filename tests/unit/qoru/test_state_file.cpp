// The bridge's state file: what is written is read back, a missing file is an empty record, and
// a rewrite leaves no temporary file behind.
#include "state_file.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>

using namespace qorucli::bridge;

namespace {

// Each test gets a fresh directory of its own, which TearDown empties file by file because g_rmdir
// removes only an empty directory. The cleanup is flat: g_unlink does not remove subdirectories,
// so tests should put plain files here.
class StateDir : public ::testing::Test {
protected:
    void SetUp() override { m_dir = g_dir_make_tmp("qoru-bridge-state-XXXXXX", nullptr); }
    void TearDown() override
    {
        GDir* dir = g_dir_open(m_dir, 0, nullptr);
        while (const char* name = g_dir_read_name(dir)) {
            gchar* path = g_build_filename(m_dir, name, nullptr);
            g_unlink(path);
            g_free(path);
        }
        g_dir_close(dir);
        g_rmdir(m_dir);
        g_free(m_dir);
    }
    std::string path(const char* name) const { return std::string(m_dir) + "/" + name; }
    // Counts real entries only, as g_dir_read_name leaves out "." and "..". A temporary file left
    // beside the state file would make the count 2.
    int files() const
    {
        int count = 0;
        GDir* dir = g_dir_open(m_dir, 0, nullptr);
        while (g_dir_read_name(dir))
            ++count;
        g_dir_close(dir);
        return count;
    }
    gchar* m_dir = nullptr;
};

TEST_F(StateDir, WrittenIdsAreReadBackAndTheRewriteLeavesOneFile)
{
    std::string file = path("bridge.state");
    AckedIds ids;
    std::string error;
    ASSERT_TRUE(readStateFile(file, ids, error)) << error;
    EXPECT_TRUE(ids.empty()) << "a missing file is an empty record";

    ids = {{"cam 7", "c13473f87d9aeb2f-6"}, {"dev01", "00000000000000aa-123456789"}};
    ASSERT_TRUE(writeStateFile(file, ids, error)) << error;
    // Only the last digits change, so the second write replaces an existing file, and reading back
    // ...789 would mean that the old content had survived.
    ids["dev01"] = "00000000000000aa-123456790";
    ASSERT_TRUE(writeStateFile(file, ids, error)) << error;
    AckedIds back;
    ASSERT_TRUE(readStateFile(file, back, error)) << error;
    EXPECT_EQ(back, ids);
    EXPECT_EQ(files(), 1);
}

TEST(BridgeStateText, LinesThatAreNotIdAndNameAreSkipped)
{
    // The first space ends the id and the rest is the name, further spaces included. "broken" has
    // no space and " e-2" has nothing before its space, so both go. The later e-4 replaces e-1 for
    // cam-7, and needs no newline after it.
    AckedIds ids = parseState("e-1 cam-7\n\nbroken\n e-2\ne-3 name with spaces\ne-4 cam-7");
    AckedIds expected = {{"cam-7", "e-4"}, {"name with spaces", "e-3"}};
    EXPECT_EQ(ids, expected);
}

} // namespace

// Reading a whole file within a bound.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "common/IO.h"

namespace {

// Gives each test a fresh directory of its own. TearDown removes the file first, because rmdir
// only removes an empty directory.
class ReadWholeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/tesmar-io-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        ::unlink(Path().c_str());
        ::rmdir(dir_.c_str());
    }
    std::string Path() const { return dir_ + "/file"; }
    // Widening char by char is right only for ASCII, which this path is.
    std::wstring WidePath() const {
        const std::string path = Path();
        return std::wstring(path.begin(), path.end());
    }

    std::string dir_;
};

TEST_F(ReadWholeFileTest, ReadsUpToTheBoundAndRefusesMore) {
    // The bound is inclusive: 3 bytes with a bound of 3 are read, 4 bytes are refused, and an
    // empty file passes even with a bound of 0.
    const struct {
        std::string content;
        uint64_t maxSize;
        const char* error;  // null: read whole
    } cases[] = {
        {"", 0, nullptr},
        {"abc", 3, nullptr},
        {"abc", 100, nullptr},
        {std::string(200000, 'x'), 200000, nullptr},
        {"abcd", 3,
         "The data is too large: the file has 4 bytes, and at most 3 bytes can be read."},
        {"a", 0, "The data is too large: the file has 1 bytes, and at most 0 bytes can be read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.content.size() << " bytes, at most " << c.maxSize);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        std::ofstream(Path(), std::ios::binary | std::ios::trunc) << c.content;
        try {
            const std::vector<BYTE> bytes = qz::IO::ReadWholeFile(WidePath(), c.maxSize);
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.content);
        } catch (const std::runtime_error& e) {
            // Ends the test with the exception's text when a case that should succeed throws.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace

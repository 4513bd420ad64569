/*
 * Checks that read_text gives the first 24576 bytes of a regular file as valid UTF-8, and nullopt
 * for what it can't or won't read. One test varies the contents and the access rights, the other
 * uses file types that could block or never end.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "testutil/temp_dir.h"
#include "thumbs/text_preview.h"

namespace zelvo::thumbs {
namespace {

TEST(ReadText, Cases) {
    test::TempDir tmp;
    std::string log(100000, 'a');
    for (size_t i = 0; i < log.size(); i += 80) log[i] = '\n';
    test::write_file(tmp / "big.log", log);
    EXPECT_EQ(read_text(tmp / "big.log"), log.substr(0, 24576));

    // A three-byte character cut at the limit becomes one U+FFFD.
    std::string cut = std::string(24575, 'x') + "\xE2\x82\xAC";
    // 24575 + 1 = 24576, so of the bytes E2 82 AC only E2 lies inside the limit.
    test::write_file(tmp / "cut.txt", cut);
    EXPECT_EQ(read_text(tmp / "cut.txt"), std::string(24575, 'x') + "\xEF\xBF\xBD");

    std::string late(6000, 't'), early(6000, 't');
    // A NUL at offset 10 marks the file as binary, but one at 5000 is let through and kept in the
    // text.
    late[5000] = '\0';
    early[10] = '\0';
    test::write_file(tmp / "late.txt", late);
    test::write_file(tmp / "early.txt", early);
    EXPECT_EQ(read_text(tmp / "late.txt"), late);
    EXPECT_EQ(read_text(tmp / "early.txt"), std::nullopt);

    // The literal is split because the hex escape would otherwise take the e as another digit.
    test::write_file(tmp / "latin1.txt", "Gr\xFC\xDF" "e");
    EXPECT_EQ(read_text(tmp / "latin1.txt"), "Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e");

    test::write_file(tmp / "empty.txt", "");
    // An empty file is readable text, so the result is an empty string and not nullopt.
    EXPECT_EQ(read_text(tmp / "empty.txt"), "");

    EXPECT_EQ(read_text(tmp / "gone.txt"), std::nullopt);
    EXPECT_EQ(read_text(tmp.path), std::nullopt);
    test::write_file(tmp / "secret.txt", "x");
    chmod((tmp / "secret.txt").c_str(), 0);
    // Root may read the file whatever its mode, so the check makes sense only for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(read_text(tmp / "secret.txt"), std::nullopt);
    }
}

TEST(ReadText, NeverBlocksOnSpecialFiles) {
    test::TempDir tmp;
    // A FIFO without a writer would block a plain open() forever.
    ASSERT_EQ(mkfifo((tmp / "pipe.txt").c_str(), 0600), 0);
    EXPECT_EQ(read_text(tmp / "pipe.txt"), std::nullopt);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sp = tmp / "sock.txt";
    // sun_path is a short fixed array. Being strictly shorter leaves a zero byte after the copied
    // name.
    ASSERT_LT(sp.size(), sizeof addr.sun_path);
    std::copy(sp.begin(), sp.end(), addr.sun_path);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(read_text(sp), std::nullopt);
    close(s);
    EXPECT_EQ(read_text("/dev/zero"), std::nullopt);
    // Reading /dev/null would give an empty text, so nullopt shows that devices are refused by
    // type.
    EXPECT_EQ(read_text("/dev/null"), std::nullopt);
}

}  // namespace
}  // namespace zelvo::thumbs

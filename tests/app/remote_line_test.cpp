// The pairing line a desktop pastes: what `zelvo share --pair` prints reads back the same, and a
// line cut or altered anywhere is refused before any server is asked.
#include <gtest/gtest.h>

#include "app/remote_places.h"

namespace zelvo::app {
namespace {

const std::string kFp(64, 'a');
const std::string kKey = std::string(32, '0') + std::string(32, 'f');

TEST(RemoteLine, ReadsBackWhatIsPrinted) {
    for (const std::string host : {"192.168.1.10", "fe80::1", "127.0.0.1"}) {
        RemoteLine r{"nas-1.home", host, 7443, kFp, kKey};
        auto back = parse_line(" " + format_line(r) + "\r\n");  // pasted with spaces and a line end
        ASSERT_TRUE(back) << host;
        EXPECT_EQ(back->server, r.server);
        EXPECT_EQ(back->host, host);
        EXPECT_EQ(back->port, 7443);
        EXPECT_EQ(back->fingerprint, kFp);
        EXPECT_EQ(back->key, kKey);
    }
    // The fingerprint is compared as lower-case hex.
    auto upper = parse_line("zelvo-remote:nas@10.0.0.2:1:" + std::string(64, 'A') + ":" + kKey);
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->fingerprint, kFp);
}

TEST(RemoteLine, RefusesDamagedLines) {
    const std::string good = "zelvo-remote:nas@10.0.0.2:7443:" + kFp + ":" + kKey;
    ASSERT_TRUE(parse_line(good));
    const std::string cases[] = {
        "",
        "nas@10.0.0.2:7443:" + kFp + ":" + kKey,                     // no prefix
        good.substr(0, good.size() - 1),                             // key cut short
        "zelvo-remote:nas@10.0.0.2:7443:" + kFp.substr(1) + ":" + kKey,  // fingerprint cut short
        "zelvo-remote:nas@10.0.0.2:7443:" + kFp + ":" + kKey + "00",  // key too long
        "zelvo-remote:nas@10.0.0.2:0:" + kFp + ":" + kKey,           // port 0
        "zelvo-remote:nas@10.0.0.2:99999:" + kFp + ":" + kKey,       // port out of range
        "zelvo-remote:nas@10.0.0.2:+80:" + kFp + ":" + kKey,         // signed port
        "zelvo-remote:10.0.0.2:7443:" + kFp + ":" + kKey,            // no server name
        "zelvo-remote:../x@10.0.0.2:7443:" + kFp + ":" + kKey,       // a name that is a path
        "zelvo-remote:nas@:7443:" + kFp + ":" + kKey,                // no address
        "zelvo-remote:nas@a/b:7443:" + kFp + ":" + kKey,             // a path for an address
        "zelvo-remote:nas@10.0.0.2:7443:" + std::string(63, 'a') + "g:" + kKey,  // not hex
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_line(c)) << c;
}

}  // namespace
}  // namespace zelvo::app

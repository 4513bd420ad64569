// copy_text on a real X server (Xvfb): the text is read back by another client, xclip.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "testutil/result.h"
#include "app/actions/file_actions.h"
#include "app/actions_support.h"
#include "platform/desktop.h"

using namespace zelvo;

namespace {

struct XServer : ::testing::Environment {
    test::Child xvfb;
    void SetUp() override {
        // Xvfb picks a free display and writes its number to descriptor 3.
        xvfb = test::Child::start({"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"}, 3);
        std::string number = xvfb.read_line();
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to wait for
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    void TearDown() override {
        // The display goes first so that GTK does not outlive its server mid-request.
        if (GdkDisplay* d = gdk_display_get_default()) gdk_display_close(d);
        xvfb.stop();
    }
};

[[maybe_unused]] auto* xserver = ::testing::AddGlobalTestEnvironment(new XServer);

// What another client reads from the clipboard. Our main loop must run meanwhile: we own the
// selection and answer xclip's request.
std::string read_clipboard() {
    GError* err = nullptr;
    GSubprocess* p = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &err, "xclip", "-o", "-selection", "clipboard",
                                      "-target", "UTF8_STRING", nullptr);
    EXPECT_NE(p, nullptr) << (err ? err->message : "");
    if (!p) return {};
    struct Result {
        bool done = false;
        GBytes* out = nullptr;
    } r;
    g_subprocess_communicate_async(
        p, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            g_subprocess_communicate_finish(G_SUBPROCESS(src), res, &r->out, nullptr, nullptr);
            r->done = true;
        },
        &r);
    gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!r.done && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(r.done);
    std::string text;
    if (r.out) {
        gsize n = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(r.out, &n));
        text.assign(data ? data : "", n);
        g_bytes_unref(r.out);
    }
    g_object_unref(p);
    return text;
}

TEST(CopyText, OtherClientsReadTheExactText) {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "Zeile " + std::to_string(i) + " – ✓\n";
    const std::string texts[] = {
        "/home/anna/Bilder/Grüße „2024“ 🐢.jpg",
        "two\nlines\twith tab and trailing space ",
        big,  // larger than one X request: GTK hands it over in parts
    };
    for (const auto& t : texts) {
        EXPECT_TRUE(test::ok(app::copy_text(t, platform::write_clipboard)));
        EXPECT_EQ(read_clipboard(), t);
    }
}

TEST(CopyText, EmptyTextAndThePageFace) {
    EXPECT_TRUE(test::ok(app::copy_text("before", platform::write_clipboard)));
    // The browser face copies in the page: the core leaves the clipboard alone and says so.
    EXPECT_EQ(test::error_of(app::copy_text("ignored", nullptr)), app::no_clipboard_text());
    EXPECT_EQ(read_clipboard(), "before");
    EXPECT_TRUE(test::ok(app::copy_text("", platform::write_clipboard)));
    EXPECT_EQ(read_clipboard(), "");
}

}  // namespace

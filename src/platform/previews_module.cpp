// The entry of zelvo-previews.so: thumbnails and text previews as one table.
#include "platform/modules.h"
#include "thumbs/text_preview.h"
#include "thumbs/thumbs.h"

namespace {

void thumb(const std::string& path_and_query, std::function<void(zelvo::platform::Response)> done,
           const zelvo::thumbs::RemoteOf& remote_of) {
    zelvo::thumbs::handle(
        path_and_query,
        [done = std::move(done)](zelvo::thumbs::ThumbResponse r) {
            // The two response types are distinct, so the answer is rebuilt here, moving headers
            // and body.
            done(zelvo::platform::Response{r.status, std::move(r.headers), std::move(r.body)});
        },
        remote_of);
}

}  // namespace

// C linkage keeps the name unmangled, so dlsym finds it by the exact string previews_module()
// passes.
extern "C" __attribute__((visibility("default"))) const void* zelvo_previews_module() {
    // Filled by position, so the order must follow PreviewsModule's members; static because the
    // loader keeps the pointer.
    static const zelvo::platform::PreviewsModule table{zelvo::platform::kModuleAbi, thumb, zelvo::thumbs::read_text,
                                                             zelvo::thumbs::stop};
    return &table;
}

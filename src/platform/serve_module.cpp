// The entry of zelvo-serve.so: the browser face as one table.
#include "platform/modules.h"
#include "platform/serve.h"

namespace {

using namespace zelvo::platform;

zelvo::util::Result<WebFace*> start(WebOptions opts) {
    auto face = WebFace::start(std::move(opts));
    if (!face) return std::unexpected(std::move(face.error()));
    // Ownership leaves the unique_ptr here: whoever uses the table holds a raw pointer and must
    // hand it to destroy.
    return face->release();
}
std::string url(const WebFace& face) { return face.url(); }
void emit(WebFace& face, const std::string& event, const nlohmann::ordered_json& payload) { face.emit(event, payload); }
void stop(WebFace& face) { face.stop(); }
void destroy(WebFace* face) { delete face; }

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* zelvo_serve_module() {
    // A function-local static, so the returned address stays valid after the call; entries stand
    // in the order of ServeModule's fields.
    static const ServeModule table{kModuleAbi, start, url, emit, stop, destroy};
    return &table;
}

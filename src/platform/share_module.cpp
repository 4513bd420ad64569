// The entry of zelvo-share.so: remote places over HTTPS as one table.
#include "platform/modules.h"
#include "platform/share.h"

namespace {

using namespace zelvo::platform;

zelvo::util::Result<ShareServer*> start(ShareOptions opts) {
    auto s = ShareServer::start(std::move(opts));
    if (!s) return std::unexpected(std::move(s.error()));
    // Ownership leaves the unique_ptr here, so the caller must pass the pointer to destroy or the
    // server is never deleted.
    return s->release();
}
int port(const ShareServer& s) { return s.port(); }
void stop(ShareServer& s) { s.stop(); }
void destroy(ShareServer* s) { delete s; }

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* zelvo_share_module() {
    // Entries match ShareModule's fields by position, so both orders must change together; static
    // storage keeps the returned address valid after the call.
    static const ShareModule table{kModuleAbi, share_identity, pair_client, revoke_client, client_names,
                                   start,      port,           stop,        destroy,       fetch,
                                   pack};
    return &table;
}

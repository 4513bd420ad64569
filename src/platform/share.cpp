/*
 * Answers GET requests over TLS 1.3 for clients that present a paired key, and fetches from such a
 * server on the other side. One folder holds the self-signed certificate, its private key and
 * keys.json, which maps client names to the SHA-256 of their keys. A request past the first checks
 * is suspended in Impl::answer; finish stores its reply and resumes it, and a second answer call
 * queues that reply. A timer thread releases held-back refusals and drops slow senders. The client
 * trusts only the public key whose hash is the fingerprint.
 */
#include "platform/share.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/http_conns.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/json_strict.h"
#include "util/xdg.h"

namespace zelvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// High nibble first, lowercase: the bytes 0x0f 0xa0 give "0fa0". The case matters, since
// client_of_hash compares such digits as text with the stored ones.
std::string hex(const unsigned char* p, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view s) {
    unsigned char d[32];
    gnutls_hash_fast(GNUTLS_DIG_SHA256, s.data(), s.size(), d);
    return hex(d, sizeof d);
}

// Differences are gathered with OR over the whole length and there is no early exit, so the time
// taken does not tell how many leading characters matched.
bool equal_ct(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;  // hashes: the length is no secret
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> b(bytes);
    size_t got = 0;
    while (got < bytes) {
        // getrandom may fill only part of the buffer or return -1 when a signal interrupts it;
        // only positive counts move the position on, and the loop asks again for the rest.
        ssize_t n = getrandom(b.data() + got, bytes - got, 0);
        if (n > 0) got += size_t(n);
    }
    return hex(b.data(), bytes);
}

// ---- identity ----

struct Datum {
    // Holds memory that a gnutls export call allocates, hence gnutls_free. It starts as null so
    // that the destructor also works when an earlier step failed and the export was never reached.
    gnutls_datum_t d{nullptr, 0};
    ~Datum() { gnutls_free(d.data); }
    std::string str() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

// Hashes the DER form of the public key, not the certificate, which is the value curl's key
// pinning compares. A new certificate around the same key would therefore keep its fingerprint.
util::Result<std::string> fingerprint_of(const std::string& cert_pem) {
    gnutls_x509_crt_t crt;
    gnutls_pubkey_t pk;
    gnutls_x509_crt_init(&crt);
    gnutls_pubkey_init(&pk);
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())), unsigned(cert_pem.size())};
    Datum der;
    // Each step runs only while rc is not negative, so the first error is the one reported, and
    // both handles are released on either path before rc is looked at.
    int rc = gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_PEM);
    if (rc >= 0) rc = gnutls_pubkey_import_x509(pk, crt, 0);
    if (rc >= 0) rc = gnutls_pubkey_export2(pk, GNUTLS_X509_FMT_DER, &der.d);
    gnutls_pubkey_deinit(pk);
    gnutls_x509_crt_deinit(crt);
    if (rc < 0) return util::fail(std::string("Zertifikat unlesbar: ") + gnutls_strerror(rc));
    return sha256_hex(std::string_view(reinterpret_cast<const char*>(der.d.data), der.d.size));
}

util::Result<> write_private(const std::string& path, std::string_view text) {
    if (!util::write_file_atomic(path, text)) return util::fail(path + ": " + std::strerror(errno));
    ::chmod(path.c_str(), 0600);  // the folder is 0700, so no one else could open it meanwhile
    return {};
}

void make_folder(const std::string& folder) {
    util::make_dirs(folder);
    ::chmod(folder.c_str(), 0700);
}

// ---- keys ----

bool valid_name(const std::string& n) {
    return !n.empty() && n.size() <= 64 &&
           std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum((unsigned char)c) || c == '-' || c == '_' || c == '.'; });
}

// A missing file, text that does not parse and a value that is no object all give an empty map,
// with which no key is accepted. Entries whose value is not a string of 64 characters are skipped,
// as they could not equal a SHA-256 in hex.
std::map<std::string, std::string> read_keys(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::string text;
    if (!util::read_file(folder + "/keys.json", &text)) return out;
    auto j = util::parse_json_strict(text);
    if (!j || !j->is_object()) return out;
    for (auto& [k, v] : j->items())
        if (v.is_string() && v.get<std::string>().size() == 64) out[k] = v.get<std::string>();
    return out;
}

util::Result<> write_keys(const std::string& folder, const std::map<std::string, std::string>& keys) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, v] : keys) j[k] = v;
    return write_private(folder + "/keys.json", util::dump_json(j, 2) + "\n");
}

}  // namespace

// Loads the stored pair or creates one. Both files must be readable; if either is not, a new pair
// is made, the fingerprint changes, and clients that pinned the old one no longer connect.
util::Result<ShareIdentity> share_identity(const std::string& folder) {
    make_folder(folder);
    ShareIdentity id;
    const std::string cert_path = folder + "/cert.pem", key_path = folder + "/key.pem";
    if (util::read_file(cert_path, &id.cert_pem) && util::read_file(key_path, &id.key_pem)) {
        auto fp = fingerprint_of(id.cert_pem);
        // A certificate that is there but cannot be parsed is an error rather than a reason to
        // make a new one, so the identity does not change silently.
        if (!fp) return std::unexpected(fp.error());
        id.fingerprint = *fp;
        return id;
    }
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_crt_init(&crt);
    unsigned char serial[16];
    // Repeats until all 16 bytes come in one call; a short or interrupted read starts over.
    while (getrandom(serial, sizeof serial, 0) != sizeof serial) {
    }
    // X.509 serials are positive integers. With the top bit cleared (0xff becomes 0x7f) the DER
    // integer cannot read as negative.
    serial[0] &= 0x7f;
    const time_t now = time(nullptr);
    Datum cert_pem, key_pem;
    int rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rc >= 0) rc = gnutls_x509_crt_set_version(crt, 3);
    if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    // Valid from an hour ago, so that a checker whose clock runs a little behind does not find it
    // not yet valid.
    if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt, now - 3600);
    // 20 * 365 days are 7300 days or 630,720,000 seconds; leap days are not counted.
    if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt, now + time_t(20) * 365 * 86400);
    // 11 is the byte length of the name and has to change with it.
    if (rc >= 0) rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "zelvo share", 11);
    if (rc >= 0) rc = gnutls_x509_crt_set_key(crt, key);
    // 0 marks it as no certificate authority, and -1 leaves out the path length.
    if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
    if (rc >= 0) rc = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
    // Signed with its own key, as issuer and subject at once. This has to follow all the setters,
    // because the signature covers the fields they fill.
    if (rc >= 0) rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    if (rc >= 0) rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_pem.d);
    if (rc >= 0) rc = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &key_pem.d);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    if (rc < 0) return util::fail(std::string("Zertifikat konnte nicht erstellt werden: ") + gnutls_strerror(rc));
    id.cert_pem = cert_pem.str();
    id.key_pem = key_pem.str();
    // The key goes first: when a first run ends between the two writes, cert.pem is absent and the
    // next start makes a whole new pair instead of loading half of one.
    if (auto w = write_private(key_path, id.key_pem); !w) return std::unexpected(w.error());
    if (!util::write_file_atomic(cert_path, id.cert_pem)) return util::fail(cert_path + ": " + std::strerror(errno));
    auto fp = fingerprint_of(id.cert_pem);
    if (!fp) return std::unexpected(fp.error());
    id.fingerprint = *fp;
    return id;
}

// The plain key exists only in the return value; the folder keeps its hash, so a lost key cannot
// be read back. Pairing a name that is already there replaces its hash, which ends the earlier
// key.
util::Result<std::string> pair_client(const std::string& folder, const std::string& name) {
    if (!valid_name(name)) return util::fail("name: 1 to 64 letters, digits, '-', '_' or '.'");
    make_folder(folder);
    auto keys = read_keys(folder);
    // 32 random bytes make 64 hex digits, well within the 128 characters that Impl::answer
    // accepts.
    std::string key = random_hex(32);
    keys[name] = sha256_hex(key);
    if (auto w = write_keys(folder, keys); !w) return std::unexpected(w.error());
    return key;
}

util::Result<> revoke_client(const std::string& folder, const std::string& name) {
    auto keys = read_keys(folder);
    // An unknown name is an error and leaves the file unwritten.
    if (!keys.erase(name)) return util::fail("no client named '" + name + "'");
    return write_keys(folder, keys);
}

std::vector<std::string> client_names(const std::string& folder) {
    std::vector<std::string> out;
    for (auto& [k, v] : read_keys(folder)) out.push_back(k);
    return out;
}

// ---- the server ----

namespace {

// What a client sends is bounded before its key is looked at, as in the browser face: the
// connection's memory pool bounds the request line and headers; no bodies at all; 5 s to send a
// request; connections in all and per peer (which also bounds how many keys one peer tries at
// once).
constexpr size_t kConnectionMemory = 32 << 10;
constexpr unsigned kMaxConnections = 256;
constexpr unsigned kMaxPerPeer = 8;
constexpr size_t kMaxHeaders = 100;
constexpr auto kReceiveDeadline = std::chrono::seconds(5);
constexpr unsigned kIdleTimeoutSeconds = 60;  // no progress at all while answering (a slow link)
// A wrong key is answered late: 250 ms, doubling with each failure from that peer up to 16 s;
// forgotten after 15 quiet minutes.
constexpr auto kFailBase = std::chrono::milliseconds(250);
constexpr auto kFailMax = std::chrono::seconds(16);
constexpr auto kFailForget = std::chrono::minutes(15);

// One suspended connection and its reply. It is shared by the request's Req, the pendings set, and
// either the delayed queue or the answer callback, so it lives until the last of them lets go. mu
// guards answered and reply; the first finish decides the reply.
struct Pending {
    std::mutex mu;
    MHD_Connection* conn = nullptr;
    bool answered = false;
    ShareReply reply;
};

// Per-request state that libmicrohttpd carries in *req_cls: created in the first answer call,
// deleted in the completed callback. pending stays empty when the reply was queued at once.
struct Req {
    std::shared_ptr<Pending> pending;
};

struct Failures {
    int count = 0;
    Clock::time_point last{};
};

// Sends the body without copying it: a shared_ptr on the heap keeps the text alive for as long as
// the response uses it, and the free callback deletes that pointer. A null body becomes an empty
// one.
MHD_Result queue_reply(MHD_Connection* c, ShareReply r) {
    auto* held = new std::shared_ptr<const std::string>(r.body ? std::move(r.body) : std::make_shared<const std::string>());
    MHD_Response* resp = MHD_create_response_from_buffer_with_free_callback_cls(
        (*held)->size(), const_cast<char*>((*held)->data()),
        [](void* p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, held);
    // Without a response the free callback will not run, so the holder is deleted by hand.
    if (!resp) {
        delete held;
        return MHD_NO;
    }
    for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
    MHD_add_response_header(resp, "Content-Type", r.type.c_str());
    MHD_add_response_header(resp, "Cache-Control", "no-store");
    MHD_Result ok = MHD_queue_response(c, unsigned(r.status), resp);
    // Gives up only this function's reference; a queued response keeps its own until it is sent.
    // If queueing failed, this frees the response and the held body.
    MHD_destroy_response(resp);
    return ok;
}

ShareReply text_reply(int status, std::string text) {
    ShareReply r;
    r.status = status;
    r.type = "text/plain; charset=utf-8";
    r.body = std::make_shared<const std::string>(std::move(text));
    return r;
}

// The address without the port, so that all connections from one host share one entry in failures.
// Peers whose address cannot be told share the entry "?".
std::string peer_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!ci || !ci->client_addr) return "?";
    char buf[INET6_ADDRSTRLEN] = "?";
    if (ci->client_addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ci->client_addr)->sin_addr, buf, sizeof buf);
    else if (ci->client_addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ci->client_addr)->sin6_addr, buf, sizeof buf);
    return buf;
}

}  // namespace

// Lock order: run_timer holds conns.mu while it takes mu, and also while finish takes a Pending's
// mu. Code that holds one of the latter must therefore not wait for conns.mu.
struct ShareServer::Impl {
    ShareOptions opts;
    ShareIdentity id;
    MHD_Daemon* daemon = nullptr;
    int port = 0;

    std::mutex keys_mu;  // guards what follows
    std::map<std::string, std::string> keys;  // name → hash
    // The file's state at the last read; all zero stands for a file that was not there.
    struct stat keys_seen{};
    bool keys_read = false;
    std::unordered_map<std::string, Failures> failures;  // by peer address

    std::mutex mu;  // guards what follows
    bool stopped = false;
    // Entered on suspension and removed when the request completes; stop finds here the
    // connections it still has to answer.
    std::set<std::shared_ptr<Pending>> pendings;
    // Sorted by due time; a multimap, since two refusals may fall on the same instant.
    std::multimap<Clock::time_point, std::shared_ptr<Pending>> delayed;  // refusals held back

    HttpConns conns;
    std::condition_variable timer_cv;
    bool timer_stop = false;  // under conns.mu
    std::thread timer;

    // keys.json read again when its inode, size or time changed: a revoke takes effect with the
    // next request.
    void reload_keys_locked() {
        struct stat st {};
        const std::string path = opts.folder + "/keys.json";
        bool there = ::stat(path.c_str(), &st) == 0;
        // A file that is still missing counts as unchanged, seen by the zero inode. One that has
        // just vanished does not: keys_seen still has its inode, so read_keys runs and leaves no
        // keys.
        if (keys_read && (there ? st.st_ino == keys_seen.st_ino && st.st_size == keys_seen.st_size &&
                                      st.st_mtim.tv_sec == keys_seen.st_mtim.tv_sec &&
                                      st.st_mtim.tv_nsec == keys_seen.st_mtim.tv_nsec && st.st_ctim.tv_nsec == keys_seen.st_ctim.tv_nsec
                                : keys_seen.st_ino == 0))
            return;
        keys = read_keys(opts.folder);
        keys_seen = there ? st : (struct stat){};
        keys_read = true;
    }

    // The client the key belongs to; every stored hash is compared, in constant time each.
    std::optional<std::string> client_of(std::string_view key) { return client_of_hash(sha256_hex(key)); }
    std::optional<std::string> client_of_hash(const std::string& h) {
        std::lock_guard lk(keys_mu);
        reload_keys_locked();
        std::optional<std::string> who;
        // The comparison stands left of the && on purpose: it runs for the remaining names even
        // after a match, so the time does not show which entry fitted.
        for (const auto& [name, stored] : keys)
            if (equal_ct(h, stored) && !who) who = name;
        return who;
    }

    // Records one failure for the peer and returns how long to hold the refusal. The first gives
    // 250 ms * 1, the second 500 ms, the seventh 250 ms * 64 = 16 s, which is the cap. A good key
    // in between does not reset the count; only the quiet time does.
    Clock::duration failed(const std::string& peer) {
        std::lock_guard lk(keys_mu);
        auto now = Clock::now();
        // Sweeping on each failure keeps the map to peers that failed within the last 15 minutes.
        for (auto it = failures.begin(); it != failures.end();)
            it = now - it->second.last > kFailForget ? failures.erase(it) : std::next(it);
        Failures& f = failures[peer];
        f.count = std::min(f.count + 1, 32);
        f.last = now;
        // The exponent stops at 10, so the product is at most 256 s before the cap and cannot
        // overflow however many failures come.
        auto d = kFailBase * (int64_t(1) << std::min(f.count - 1, 10));
        return std::min<Clock::duration>(d, kFailMax);
    }

    // Called by the timer, by the answer callback and by stop, possibly at the same moment. Only
    // the first has an effect, so a connection is resumed once.
    static void finish(const std::shared_ptr<Pending>& p, ShareReply reply) {
        std::lock_guard lk(p->mu);
        if (p->answered) return;
        p->answered = true;
        // The reply must be in place before the resume, because a server thread then calls answer
        // again and reads it; it waits for p->mu until this function returns.
        p->reply = std::move(reply);
        MHD_resume_connection(p->conn);
    }

    // Parks the connection and enters it in pendings. r.pending is what lets the next answer call
    // recognise a resumed request.
    std::shared_ptr<Pending> suspend(MHD_Connection* c, Req& r) {
        r.pending = suspend_for_answer(c, mu, pendings);
        return r.pending;
    }

    // The library calls this more than once per request. The first call, with *req_cls still null,
    // checks the request and either queues a reply at once or suspends the connection. After
    // finish resumes it, a later call finds r->pending and queues the stored reply.
    MHD_Result answer(MHD_Connection* c, const char* url, const char* method, size_t* upload_size, void** req_cls) {
        auto* r = static_cast<Req*>(*req_cls);
        HttpConn* conn = http_conn_of(c);
        if (!r) {
            r = new Req;
            *req_cls = r;
            // With a null iterator the library only counts the fields.
            if (MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr) > int(kMaxHeaders))
                return queue_reply(c, text_reply(431, "Too many header fields\n"));
            if (std::string_view(method) != "GET") return queue_reply(c, text_reply(405, "Method not allowed\n"));
            const char* len = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
            // "Content-Length: 0" passes. Any Transfer-Encoding is refused, since a chunked body
            // does not announce its size.
            if ((len && std::strcmp(len, "0") != 0) || MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding"))
                return queue_reply(c, text_reply(413, "No bodies here\n"));
            // The headers are in and no body is expected, so the request counts as received before
            // the possibly long wait for its answer.
            conn->receiving = false;
            const char* a = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
            std::string_view av = a ? std::string_view(a) : std::string_view();
            std::optional<std::string> who;
            std::string hash;
            // 7 is the length of "Bearer ". A longer or differently shaped header is not hashed at
            // all and takes the same late refusal as a wrong key. The hash is kept for the second
            // check when the answer arrives.
            if (av.starts_with("Bearer ") && av.size() <= 7 + 128) who = client_of_hash(hash = sha256_hex(av.substr(7)));
            if (!who) {
                // Answered late, without holding a server thread: guessing keys gets slow.
                auto p = suspend(c, *r);
                // A missing Authorization header counts as a failure too. failed() has released
                // keys_mu before mu is taken below, so the two locks are not nested.
                auto when = Clock::now() + failed(peer_of(c));
                {
                    std::lock_guard lk(mu);
                    delayed.emplace(when, p);
                }
                timer_cv.notify_all();
                return MHD_YES;
            }
            ShareRequest sr;
            sr.path = url;
            sr.client = *who;
            // Values as decoded, whole: one holding a NUL byte (which would cut it short as a C
            // string) makes the request a bad one.
            struct Query {
                std::map<std::string, std::string>* out;
                bool bad = false;
            } qy{&sr.query};
            MHD_get_connection_values_n(
                c, MHD_GET_ARGUMENT_KIND,
                [](void* cls, MHD_ValueKind, const char* k, size_t k_size, const char* v, size_t v_size) {
                    auto& x = *static_cast<Query*>(cls);
                    // A name without "=" arrives with a null value and is stored as empty text;
                    // when a name is repeated, the last value stays. The iteration goes on after a
                    // bad entry, and the flag is looked at once at the end.
                    if (std::strlen(k) != k_size || (v && std::strlen(v) != v_size)) x.bad = true;
                    else (*x.out)[k] = v ? std::string(v, v_size) : "";
                    return MHD_YES;
                },
                &qy);
            if (qy.bad) return queue_reply(c, text_reply(400, "Bad query\n"));
            // Suspended before opts.answer is called, because the callback may come at once, even
            // from within that call, and finish needs a suspended connection to resume.
            auto p = suspend(c, *r);
            // A long poll answered after its key was revoked carries nothing: the key ends at once.
            opts.answer(std::move(sr), [this, p, hash](ShareReply reply) {
                // client_of_hash looks at keys.json again, so a key revoked during the wait gets
                // 401 in place of the data. The callback uses this, so it must not run once the
                // server object is gone.
                if (!client_of_hash(hash)) reply = text_reply(401, "Key refused\n");
                finish(p, std::move(reply));
            });
            return MHD_YES;
        }
        if (r->pending) {
            std::lock_guard lk(r->pending->mu);
            // Returning MHD_NO makes the library close the connection; it is reached only when
            // there is no stored reply to queue.
            if (!r->pending->answered) return MHD_NO;
            return queue_reply(c, std::move(r->pending->reply));
        }
        *upload_size = 0;  // a body after all: dropped (refused above)
        return MHD_YES;
    }

    // Body of the timer thread. It holds conns.mu except while it waits, and each round first
    // drops slow senders, then sends the refusals that have come due.
    void run_timer() {
        std::unique_lock lk(conns.mu);
        while (!timer_stop) {
            // A refusal leaves with the first round after its due time, so up to about 100 ms
            // late. Early or spurious wakes only cause an extra round.
            timer_cv.wait_for(lk, std::chrono::milliseconds(100));
            if (timer_stop) break;
            conns.drop_slow(kReceiveDeadline);
            std::vector<std::shared_ptr<Pending>> due;
            {
                std::lock_guard ml(mu);
                auto now = Clock::now();
                // The earliest entry is in front, so the loop can end at the first one not yet
                // due. They are collected here and finished after mu is released, which keeps mu
                // out of finish.
                while (!delayed.empty() && delayed.begin()->first <= now) {
                    due.push_back(delayed.begin()->second);
                    delayed.erase(delayed.begin());
                }
            }
            for (auto& p : due) finish(p, text_reply(401, "Key refused\n"));
        }
    }
};

ShareServer::ShareServer() : impl(std::make_unique<Impl>()) {}
// The server threads and the timer use a raw pointer to Impl, so they have to end before the
// member is destroyed.
ShareServer::~ShareServer() { stop(); }
int ShareServer::port() const { return impl->port; }
const std::string& ShareServer::fingerprint() const { return impl->id.fingerprint; }

// On an early error return the half-built server is destroyed; stop then finds no daemon and no
// running timer and has nothing to end.
util::Result<std::unique_ptr<ShareServer>> ShareServer::start(ShareOptions opts) {
    std::unique_ptr<ShareServer> s(new ShareServer());
    Impl& im = *s->impl;
    im.opts = std::move(opts);
    auto id = share_identity(im.opts.folder);
    if (!id) return std::unexpected(id.error());
    im.id = std::move(*id);

    sockaddr_storage addr{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TLS;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, im.opts.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(im.opts.port));
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
               inet_pton(AF_INET6, im.opts.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(im.opts.port));
        flags |= MHD_USE_IPv6;
    } else {
        return util::fail("'" + im.opts.address + "' is no IP address");
    }

    auto handler = [](void* cls, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                      size_t* upload_size, void** req_cls) -> MHD_Result {
        return static_cast<Impl*>(cls)->answer(c, url, method, upload_size, req_cls);
    };
    // Runs when a request ends, also when the connection broke. *req_cls goes back to null so that
    // the next request on a kept-alive connection starts as a first call. The Pending itself may
    // live on through other references.
    auto completed = [](void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode) {
        auto& self = *static_cast<Impl*>(cls);
        if (auto* r = static_cast<Req*>(*req_cls)) {
            if (r->pending) {
                std::lock_guard lk(self.mu);
                self.pendings.erase(r->pending);
            }
            delete r;
            *req_cls = nullptr;
        }
        http_conn_next_request(c);
    };
    // The options are variadic, so each value must have exactly the type the library reads: size_t
    // for the memory limit, unsigned for the other numbers. &im stays valid when s is moved to the
    // caller, because Impl lives on the heap.
    im.daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, +handler, &im,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
        MHD_OPTION_HTTPS_MEM_KEY, im.id.key_pem.c_str(),
        MHD_OPTION_HTTPS_MEM_CERT, im.id.cert_pem.c_str(),
        MHD_OPTION_HTTPS_PRIORITIES, "NORMAL:-VERS-ALL:+VERS-TLS1.3",
        MHD_OPTION_THREAD_POOL_SIZE, 2u,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxPerPeer,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
        MHD_OPTION_NOTIFY_COMPLETED, +completed, &im,
        MHD_OPTION_NOTIFY_CONNECTION, &http_conn_notify, &im.conns,
        MHD_OPTION_END);
    if (!im.daemon) return util::fail("cannot listen on " + im.opts.address + ":" + std::to_string(im.opts.port));
    // Asked from the daemon because with port 0 the system picks a free one.
    im.port = MHD_get_daemon_info(im.daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
    im.timer = std::thread([&im] { im.run_timer(); });
    return s;
}

// The order matters: end the timer, answer what still waits, then stop the daemon.
void ShareServer::stop() {
    if (!impl) return;
    Impl& im = *impl;
    {
        std::lock_guard lk(im.mu);
        // Makes a second call return at once, such as the destructor's after an explicit stop.
        if (im.stopped) return;
        im.stopped = true;
    }
    {
        std::lock_guard lk(im.conns.mu);
        // Set under the lock the timer holds while it tests the flag, so the wake-up cannot fall
        // between its test and its wait.
        im.timer_stop = true;
    }
    im.timer_cv.notify_all();
    if (im.timer.joinable()) im.timer.join();
    // The library must not stop with a suspended connection: each is answered first.
    std::vector<std::shared_ptr<Pending>> all;
    {
        std::lock_guard lk(im.mu);
        // A copy, because each resumed request completes on a server thread and erases itself from
        // pendings while the loop below is still running.
        all.assign(im.pendings.begin(), im.pendings.end());
        im.delayed.clear();
    }
    // Pendings that already have their reply keep it; finish leaves them alone.
    for (auto& p : all) Impl::finish(p, text_reply(503, "Stopping\n"));
    if (im.daemon) MHD_stop_daemon(im.daemon);
    im.daemon = nullptr;
}

// ---- the client ----

namespace {

// Turns the hex fingerprint into the base64 form curl expects. The text must be hex digits, or
// stoi throws; fetch checks that first. 64 digits are 32 bytes: ten groups of three give 40
// characters, the two bytes left over give three and one "=", 44 in all.
std::string base64_of_hex(const std::string& h) {
    std::string bytes;
    for (size_t i = 0; i + 1 < h.size(); i += 2) bytes += char(std::stoi(h.substr(i, 2), nullptr, 16));
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        // Shifts of 18, 12, 6 and 0 cut 24 bits into four digits: "4d616e" becomes "TWFu".
        for (int k = 3; k >= 0; --k) out += kB64[(v >> (6 * k)) & 63];
    }
    if (bytes.size() - i == 1) {
        // One byte fills two digits, the lower four bits being zero: "4d" becomes "TQ==".
        uint32_t v = uint8_t(bytes[i]) << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        // Two bytes fill three digits: "4d61" becomes "TWE=".
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool is_hex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit((unsigned char)c); });
}

// What the three curl callbacks share. It can live on fetch's stack because curl_easy_perform
// blocks until the transfer is over. cancel may be null; too_big tells a body over the limit from
// other write errors.
struct Sink {
    Fetched* out;
    uint64_t max;
    const std::atomic<bool>* cancel;
    bool too_big = false;
};

}  // namespace

// Performs one blocking GET. fault tells how the exchange went: 401 and 403 become refused, but
// other statuses such as 404 or 503 leave it at none, so callers have to look at status too.
Fetched fetch(const RemoteTarget& t, const std::string& path_and_query, const FetchOptions& o) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Fetched out;
    // Checked before anything is sent, and it keeps base64_of_hex from meeting text that is not
    // hex.
    if (!is_hex64(t.fingerprint)) {
        out.fault = Fault::certificate;
        out.detail = "fingerprint is not 64 hex digits";
        return out;
    }
    CURL* h = curl_easy_init();
    if (!h) {
        out.fault = Fault::broken;
        return out;
    }
    // An IPv6 address needs brackets, or its colons would run into the port: "::1" becomes
    // "[::1]".
    const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    const std::string url = "https://" + host + ":" + std::to_string(t.port) + path_and_query;
    const std::string pin = "sha256//" + base64_of_hex(t.fingerprint);
    const std::string auth = "Authorization: Bearer " + t.key;
    // curl keeps only a pointer to this list, so it is freed after the transfer.
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    Sink sink{&out, o.max_bytes, o.cancel};
    char err[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // a proxy from the environment would see the key
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_3));
    // No certificate authority and no name check: the pinned public key is the whole trust.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(o.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(o.total.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* cls) -> size_t {
        auto& s = *static_cast<Sink*>(cls);
        // Tested before appending, so the body never grows past max; exactly max still fits.
        // Returning 0 for a non-empty block makes curl stop with CURLE_WRITE_ERROR.
        if (s.out->body.size() + n > s.max) {
            s.too_big = true;
            return 0;
        }
        s.out->body.append(p, n);
        return n;
    });
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    // Called line by line. "Content-Type: text/plain" is stored as "content-type" with the value
    // "text/plain"; lines without a colon, like the status line, are passed over. A repeated name
    // keeps its last value, and once 100 names are stored, further lines are ignored.
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t, size_t n, void* cls) -> size_t {
        auto& s = *static_cast<Sink*>(cls);
        std::string_view line(p, n);
        if (auto colon = line.find(':'); colon != std::string_view::npos && s.out->headers.size() < 100) {
            std::string name(line.substr(0, colon));
            for (char& c : name) c = char(std::tolower((unsigned char)c));
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
            s.out->headers[name] = std::string(v);
        }
        return n;
    });
    // Without this curl would not call the progress function, and cancel would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, +[](void* cls, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        auto& s = *static_cast<Sink*>(cls);
        // A non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which becomes
        // Fault::stopped below.
        return s.cancel && s.cancel->load() ? 1 : 0;
    });
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t got = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    out.status = int(status);
    out.wire_bytes = uint64_t(got);
    // Filled on success as well, so only fault says whether something failed.
    out.detail = err[0] ? err : curl_easy_strerror(rc);
    // A connect timeout and a total timeout arrive as the same code, so both are silent.
    switch (rc) {
        case CURLE_OK: break;
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: out.fault = Fault::certificate; break;
        case CURLE_OPERATION_TIMEDOUT: out.fault = Fault::silent; break;
        case CURLE_ABORTED_BY_CALLBACK: out.fault = Fault::stopped; break;
        case CURLE_WRITE_ERROR: out.fault = sink.too_big ? Fault::broken : Fault::unreachable; break;
        default: out.fault = Fault::unreachable; break;
    }
    if (out.fault != Fault::none) {
        // A partial body is not handed out; status, headers and wire_bytes stay as far as they
        // came.
        out.body.clear();
        return out;
    }
    if (status == 401 || status == 403) {
        out.fault = Fault::refused;
        return out;
    }
    if (status == 200 && o.unpack) {
        // The size is read from the frame header and held against the limit before anything is
        // allocated, so a small body cannot ask for a huge buffer. Frames that do not state their
        // size are refused, and so is an empty body.
        const unsigned long long n = ZSTD_getFrameContentSize(out.body.data(), out.body.size());
        if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN || n > o.max_bytes) {
            out.fault = Fault::broken;
            out.detail = "not a whole zstd frame";
            out.body.clear();
            return out;
        }
        std::string raw(size_t(n), '\0');
        size_t r = ZSTD_decompress(raw.data(), raw.size(), out.body.data(), out.body.size());
        if (ZSTD_isError(r) || r != n) {
            out.fault = Fault::broken;
            out.detail = ZSTD_isError(r) ? ZSTD_getErrorName(r) : "short zstd frame";
            out.body.clear();
            return out;
        }
        out.body = std::move(raw);
    }
    return out;
}

// One-shot compression writes the content size into the frame header, which fetch needs to unpack
// it. An empty result means failure: even empty input gives a frame of some bytes.
std::string pack(std::string_view bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
    if (ZSTD_isError(n)) return {};
    // The buffer was sized for the worst case; this cuts it to the bytes written.
    out.resize(n);
    return out;
}

}  // namespace zelvo::platform

#include "update/package.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace zlib = boost::beast::zlib;

namespace {

constexpr size_t k_block = 512;
// Long names and extended headers are held in memory; nothing this long
// belongs in an update package.
constexpr uint64_t k_max_meta = 1 << 20;

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string c = path.substr(start, slash - start);
        if (!c.empty() && c != ".") out.push_back(std::move(c));
        start = slash + 1;
    }
    return out;
}

bool has_dotdot(const std::vector<std::string>& comps) {
    for (const auto& c : comps) {
        if (c == "..") return true;
    }
    return false;
}

// The tar stream's members, checked header by header as the bytes come.
class tar_checker {
public:
    explicit tar_checker(const std::string& inside) : inside_(components(inside)) {}

    // False once the archive is refused.
    bool feed(const uint8_t* data, size_t n);
    // The whole stream was given: it must have ended where a member ends.
    bool finish();
    const std::string& reason() const { return reason_; }

private:
    bool header(const uint8_t* h);
    bool meta_done();
    bool check_name(const std::string& name, char type);
    bool check_member(char type, const std::string& name, const std::string& link);
    bool refuse(std::string why) {
        if (reason_.empty()) reason_ = std::move(why);
        return false;
    }

    std::vector<std::string> inside_;
    std::string reason_;
    uint8_t block_[k_block];
    size_t have_ = 0;      // bytes of block_ filled
    uint64_t skip_ = 0;    // data bytes (with padding) still to pass over
    uint64_t meta_left_ = 0;
    char meta_type_ = 0;   // the extended header whose data is being read
    std::string meta_;
    int zero_blocks_ = 0;
    bool ended_ = false;
    // Names carried over to the next member by extended headers.
    std::string long_name_, long_link_, pax_path_, pax_link_;
    bool pax_size_set_ = false;
    uint64_t pax_size_ = 0;
};

bool parse_number(const uint8_t* f, size_t n, uint64_t& out) {
    out = 0;
    if (f[0] & 0x80) {
        // Base-256, for sizes beyond the octal field.
        if (f[0] != 0x80) return false;  // negative or larger than 64 bits
        for (size_t i = 1; i < n; ++i) {
            if (out >> 56) return false;
            out = out << 8 | f[i];
        }
        return true;
    }
    size_t i = 0;
    while (i < n && (f[i] == ' ' || f[i] == 0)) ++i;
    bool digits = false;
    for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
        if (out >> 60) return false;
        out = out << 3 | static_cast<uint64_t>(f[i] - '0');
        digits = true;
    }
    for (; i < n; ++i) {
        if (f[i] != ' ' && f[i] != 0) return false;
    }
    return digits || out == 0;
}

std::string field(const uint8_t* f, size_t n) {
    size_t len = 0;
    while (len < n && f[len]) ++len;
    return std::string(reinterpret_cast<const char*>(f), len);
}

uint64_t padded(uint64_t n) { return (n + k_block - 1) / k_block * k_block; }

bool tar_checker::feed(const uint8_t* data, size_t n) {
    while (n > 0) {
        if (!reason_.empty()) return false;
        if (ended_) return true;  // what follows the end marker is not unpacked
        if (skip_ > 0) {
            size_t take = static_cast<size_t>(std::min<uint64_t>(skip_, n));
            if (meta_left_ > 0) {
                size_t keep = static_cast<size_t>(std::min<uint64_t>(meta_left_, take));
                meta_.append(reinterpret_cast<const char*>(data), keep);
                meta_left_ -= keep;
            }
            skip_ -= take;
            data += take;
            n -= take;
            if (skip_ == 0 && meta_type_ && !meta_done()) return false;
            continue;
        }
        size_t take = std::min(k_block - have_, n);
        memcpy(block_ + have_, data, take);
        have_ += take;
        data += take;
        n -= take;
        if (have_ == k_block) {
            have_ = 0;
            if (!header(block_)) return false;
        }
    }
    return reason_.empty();
}

bool tar_checker::finish() {
    if (!reason_.empty()) return false;
    // GNU tar writes two zero blocks; one, or the end of the data right
    // after a member, is also read as the end.
    if (!ended_ && (have_ != 0 || skip_ != 0)) return refuse("the archive is cut short");
    return true;
}

bool tar_checker::header(const uint8_t* h) {
    bool zero = true;
    for (size_t i = 0; i < k_block && zero; ++i) zero = h[i] == 0;
    if (zero) {
        if (++zero_blocks_ == 2) ended_ = true;
        return true;
    }
    zero_blocks_ = 0;

    uint64_t stored_sum;
    if (!parse_number(h + 148, 8, stored_sum)) return refuse("a header is damaged");
    uint64_t sum = 0;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < k_block; ++i) {
        uint8_t b = i >= 148 && i < 156 ? ' ' : h[i];
        sum += b;
        signed_sum += static_cast<int8_t>(b);
    }
    if (sum != stored_sum && static_cast<uint64_t>(signed_sum) != stored_sum) {
        return refuse("a header is damaged");
    }
    uint64_t size;
    if (!parse_number(h + 124, 12, size)) return refuse("a header is damaged");
    const char type = static_cast<char>(h[156]);
    std::string name = field(h, 100);
    if (memcmp(h + 257, "ustar\0", 6) == 0) {
        std::string prefix = field(h + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
    }
    const std::string link = field(h + 157, 100);

    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        if (size > k_max_meta) return refuse("an extended header is too long");
        meta_type_ = type;
        meta_.clear();
        meta_left_ = size;
        skip_ = padded(size);
        return skip_ > 0 ? true : meta_done();
    }
    if (pax_size_set_ && pax_size_ != size) return refuse("an extended header changes a member's size");
    // Every name a reader might take for the member is checked: the
    // header's own and those of the extended headers before it.
    bool ok = check_member(type, name, link);
    if (ok && !long_name_.empty()) ok = check_member(type, long_name_, link);
    if (ok && !pax_path_.empty()) ok = check_member(type, pax_path_, link);
    if (ok && !long_link_.empty()) ok = check_member(type, long_name_.empty() ? name : long_name_, long_link_);
    if (ok && !pax_link_.empty()) ok = check_member(type, pax_path_.empty() ? name : pax_path_, pax_link_);
    if (!ok) return false;
    long_name_.clear();
    long_link_.clear();
    pax_path_.clear();
    pax_link_.clear();
    pax_size_set_ = false;
    if (type == '0' || type == '\0' || type == '7') {
        skip_ = padded(size);
    } else if (size != 0) {
        // Readers differ on whether such a member has data: refused rather
        // than read one way while the unpacker reads it another.
        return refuse("a link or directory carries data: " + name);
    }
    return true;
}

bool tar_checker::meta_done() {
    const char type = meta_type_;
    meta_type_ = 0;
    if (type == 'L' || type == 'K') {
        std::string text = meta_.substr(0, meta_.find('\0'));
        (type == 'L' ? long_name_ : long_link_) = text;
        return true;
    }
    // "LEN KEY=VALUE\n" records.
    size_t pos = 0;
    while (pos < meta_.size()) {
        size_t space = meta_.find(' ', pos);
        if (space == std::string::npos) return refuse("an extended header is damaged");
        uint64_t len = 0;
        for (size_t i = pos; i < space; ++i) {
            if (meta_[i] < '0' || meta_[i] > '9' || len > k_max_meta) return refuse("an extended header is damaged");
            len = len * 10 + static_cast<uint64_t>(meta_[i] - '0');
        }
        if (len <= space - pos || pos + len > meta_.size() || meta_[pos + len - 1] != '\n') {
            return refuse("an extended header is damaged");
        }
        std::string record = meta_.substr(space + 1, pos + len - 1 - (space + 1));
        pos += len;
        size_t eq = record.find('=');
        if (eq == std::string::npos) return refuse("an extended header is damaged");
        std::string key = record.substr(0, eq);
        std::string value = record.substr(eq + 1);
        if (key == "path" || key == "linkpath" || key == "size") {
            if (type == 'g') return refuse("a global header names members");
            if (key == "path") pax_path_ = value;
            if (key == "linkpath") pax_link_ = value;
            if (key == "size") {
                pax_size_set_ = true;
                pax_size_ = strtoull(value.c_str(), nullptr, 10);
            }
        } else if (key.rfind("GNU.sparse", 0) == 0) {
            return refuse("a sparse member");
        }
    }
    return true;
}

bool tar_checker::check_name(const std::string& name, char type) {
    if (!name.empty() && name[0] == '/') return refuse("an absolute name: " + name);
    auto comps = components(name);
    if (has_dotdot(comps)) return refuse("a name with \"..\": " + name);
    if (comps.size() < inside_.size() || !std::equal(inside_.begin(), inside_.end(), comps.begin())) {
        // The destination itself ("./") and the directories leading to the
        // allowed one may be named as directories; nothing else may.
        bool leading_dir = type == '5' && comps.size() <= inside_.size() &&
                           std::equal(comps.begin(), comps.end(), inside_.begin());
        if (!leading_dir) return refuse("a member outside \"" + (inside_.empty() ? "." : inside_[0]) + "/\": " + name);
    }
    // The allowed directory itself, and the destination, stay directories.
    if (comps.size() <= inside_.size() && type != '5') return refuse("a member replaces a directory: " + name);
    return true;
}

bool tar_checker::check_member(char type, const std::string& name, const std::string& link) {
    switch (type) {
        case '0':
        case '\0':
        case '7':
        case '5':
            return check_name(name, type);
        case '1':
            // A hard link names another member of the archive.
            return check_name(name, type) && check_name(link, '0');
        case '2': {
            if (!check_name(name, type)) return false;
            // Links point downwards only, so nothing unpacked through them
            // can leave the directory, whatever links already lie there.
            if (link.empty()) return refuse("a link without a target: " + name);
            if (link[0] == '/') return refuse("a link to an absolute path: " + name + " -> " + link);
            if (has_dotdot(components(link))) return refuse("a link that climbs with \"..\": " + name + " -> " + link);
            return true;
        }
        default:
            return refuse("not a file, directory or link: " + name);
    }
}

// Reads gzip members (RFC 1952) one after another and inflates them into
// the checker.
class gzip_reader {
public:
    explicit gzip_reader(int fd) : fd_(fd) {}
    bool run(tar_checker& tar, std::string& reason);

private:
    bool fill() {
        if (pos_ < len_) return true;
        ssize_t n;
        do {
            n = read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        return true;
    }
    int byte() { return fill() ? buf_[pos_++] : -1; }
    bool skip(size_t n) {
        while (n-- > 0) {
            if (byte() < 0) return false;
        }
        return true;
    }
    bool skip_text() {
        for (int b; (b = byte()) != 0;) {
            if (b < 0) return false;
        }
        return true;
    }
    bool member_header(bool first, bool& present, std::string& reason);

    int fd_;
    uint8_t buf_[65536];
    size_t pos_ = 0, len_ = 0;
    uint8_t out_[65536];
};

bool gzip_reader::member_header(bool first, bool& present, std::string& reason) {
    present = false;
    int b0 = byte();
    if (b0 < 0 && !first) return true;  // the end after the last member
    int b1 = byte();
    if (b0 != 0x1f || b1 != 0x8b) {
        if (first) {
            reason = "not a gzip file";
            return false;
        }
        return true;  // trailing bytes after the last member are not unpacked
    }
    int method = byte();
    int flags = byte();
    if (method != 8 || flags < 0 || (flags & 0xE0) || !skip(6)) {
        reason = "a damaged gzip header";
        return false;
    }
    bool ok = true;
    if (flags & 4) {  // FEXTRA
        int lo = byte(), hi = byte();
        ok = lo >= 0 && hi >= 0 && skip(static_cast<size_t>(lo | hi << 8));
    }
    if (ok && (flags & 8)) ok = skip_text();  // FNAME
    if (ok && (flags & 16)) ok = skip_text();  // FCOMMENT
    if (ok && (flags & 2)) ok = skip(2);       // FHCRC
    if (!ok) {
        reason = "a damaged gzip header";
        return false;
    }
    present = true;
    return true;
}

bool gzip_reader::run(tar_checker& tar, std::string& reason) {
    zlib::inflate_stream inflater;
    for (bool first = true;; first = false) {
        bool present;
        if (!member_header(first, present, reason)) return false;
        if (!present) break;
        inflater.reset();
        // Output still held by the inflater when the last call filled out_.
        bool more_output = false;
        for (;;) {
            if (pos_ == len_ && !more_output && !fill()) {
                reason = "the archive is cut short";
                return false;
            }
            zlib::z_params zs;
            zs.next_in = buf_ + pos_;
            zs.avail_in = len_ - pos_;
            zs.next_out = out_;
            zs.avail_out = sizeof out_;
            boost::system::error_code ec;
            inflater.write(zs, zlib::Flush::sync, ec);
            pos_ = len_ - zs.avail_in;
            const size_t produced = sizeof out_ - zs.avail_out;
            more_output = zs.avail_out == 0;
            if (produced > 0 && !tar.feed(out_, produced)) {
                reason = tar.reason();
                return false;
            }
            if (ec == zlib::error::end_of_stream) break;
            if (ec && ec != zlib::error::need_buffers) {
                reason = "the archive is damaged";
                return false;
            }
        }
        if (!skip(8)) {  // CRC-32 and size
            reason = "the archive is cut short";
            return false;
        }
    }
    if (!tar.finish()) {
        reason = tar.reason();
        return false;
    }
    return true;
}

}  // namespace

bool package_members_safe(const std::string& path, const std::string& inside, std::string& reason) {
    reason.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::string("cannot be opened: ") + strerror(errno);
        return false;
    }
    tar_checker tar(inside);
    auto reader = std::make_unique<gzip_reader>(fd);
    bool ok = reader->run(tar, reason);
    close(fd);
    return ok;
}

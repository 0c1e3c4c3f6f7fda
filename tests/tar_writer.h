// Builds update packages for tests: a tar archive (ustar headers, exactly
// the members asked for, hostile ones included) compressed as gzip.
#pragma once

#include <array>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// Collects the archive in data_ as 512-byte headers, each followed by its data padded to a
// 512-byte boundary; every builder returns *this so members chain, and tar() and gz() only read
// the result.
class tar_writer {
public:
    tar_writer& file(const std::string& name, const std::string& content) {
        header(name, '0', content.size(), "");
        data_ += content;
        // Pads the data to a whole block: 700 bytes of content gives 700 % 512 = 188, so 324 NUL
        // bytes follow and the member ends at 1024; a size already a multiple of 512 gets 0 from
        // the outer % 512.
        data_.append((512 - content.size() % 512) % 512, '\0');
        return *this;
    }
    tar_writer& dir(const std::string& name) { return header(name, '5', 0, ""); }
    tar_writer& symlink(const std::string& name, const std::string& target) {
        return header(name, '2', 0, target);
    }
    tar_writer& hardlink(const std::string& name, const std::string& target) {
        return header(name, '1', 0, target);
    }
    tar_writer& fifo(const std::string& name) { return header(name, '6', 0, ""); }
    // A GNU long name for the next member.
    tar_writer& long_name(const std::string& name) {
        // The recorded size counts the NUL that ends the name.
        header("././@LongLink", 'L', name.size() + 1, "");
        data_ += name;
        // The leading 1 writes that NUL, and the rest pads name.size() + 1 to a block: a 511-byte
        // name fills exactly one block with no further padding.
        data_.append(1 + (512 - (name.size() + 1) % 512) % 512, '\0');
        return *this;
    }
    // A pax extended header with a "path" record for the next member.
    tar_writer& pax_path(const std::string& path) {
        // A pax record begins with its own total length in decimal, so the length depends on its
        // digit count; the loop grows len until digits plus the rest equal it: for "a/b" the rest
        // is 10 bytes, 11 gives 2 + 10 = 12, and 12 gives 12, so the record is "12 path=a/b\n".
        std::string rec = " path=" + path + "\n";
        size_t len = rec.size() + 1;
        while (std::to_string(len).size() + rec.size() != len) ++len;
        rec = std::to_string(len) + rec;
        header("PaxHeader", 'x', rec.size(), "");
        data_ += rec;
        data_.append((512 - rec.size() % 512) % 512, '\0');
        return *this;
    }
    // The tar stream with its two zero blocks.
    std::string tar() const { return data_ + std::string(1024, '\0'); }
    std::string gz() const { return gzip(tar()); }

    static std::string gzip(const std::string& in) {
        namespace zlib = boost::beast::zlib;
        zlib::deflate_stream ds;
        // Compression level 6, window bits 15 and memory level 8; the stream is wrapped below in a
        // gzip header and trailer built by hand.
        ds.reset(6, 15, 8, zlib::Strategy::normal);
        std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
        // The output buffer is the input plus half plus 1024 bytes, so that the single write with
        // Flush::finish has room for the whole stream.
        std::string buf(in.size() + in.size() / 2 + 1024, '\0');
        zlib::z_params zs;
        zs.next_in = in.data();
        zs.avail_in = in.size();
        zs.next_out = &buf[0];
        zs.avail_out = buf.size();
        boost::system::error_code ec;
        ds.write(zs, zlib::Flush::finish, ec);
        // Keeps only the bytes the deflater wrote, which is the buffer size less what is left in
        // avail_out.
        out.append(buf.data(), buf.size() - zs.avail_out);
        uint32_t crc = crc32(in);
        uint32_t size = static_cast<uint32_t>(in.size());
        // The gzip trailer is the CRC-32 of the uncompressed data and then its size modulo 2^32,
        // each four bytes with the low byte first.
        for (int i = 0; i < 4; ++i) out += static_cast<char>(crc >> (8 * i));
        for (int i = 0; i < 4; ++i) out += static_cast<char>(size >> (8 * i));
        return out;
    }

private:
    // Bitwise CRC-32 over the bytes: it starts from all ones, shifts right one bit at a time,
    // applies the polynomial when the low bit is set, and inverts the result at the end.
    static uint32_t crc32(const std::string& s) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : s) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return ~c;
    }
    tar_writer& header(const std::string& name, char type, size_t size, const std::string& link) {
        std::array<char, 512> h{};
        // strncpy fills the 100-byte name field and leaves no NUL when the name is 100 bytes or
        // longer; longer paths must come through long_name or pax_path.
        strncpy(h.data(), name.c_str(), 100);
        // Mode, uid and gid are 8-byte fields of seven octal digits plus a NUL; directories get
        // 0755 and every other type gets 0644.
        snprintf(h.data() + 100, 8, "%07o", type == '5' ? 0755u : 0644u);
        snprintf(h.data() + 108, 8, "%07o", 0u);
        snprintf(h.data() + 116, 8, "%07o", 0u);
        snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
        snprintf(h.data() + 136, 12, "%011o", 1700000000u);
        // The checksum is summed with its own eight bytes set to spaces, as ustar requires.
        memset(h.data() + 148, ' ', 8);
        h[156] = type;
        strncpy(h.data() + 157, link.c_str(), 100);
        memcpy(h.data() + 257, "ustar\0" "00", 8);
        unsigned sum = 0;
        for (char c : h) sum += static_cast<unsigned char>(c);
        // Writes six octal digits and a NUL over the field; the eighth byte keeps the space that
        // memset wrote.
        snprintf(h.data() + 148, 8, "%06o", sum);
        data_.append(h.data(), h.size());
        return *this;
    }
    std::string data_;
};

// The multipart/form-data parser.
#include <cstring>

#include "api/formdata.h"
#include "tests/unit/test_env.h"

using protocol::HttpFormdataCursor;
using protocol::HttpFormdataParser;
using protocol::HttpRequest;

namespace {
// Holds parse's return value and, for each part in order, its name, its content and its filename,
// with "-" for a part that has no filename.
struct parsed {
    bool ok;
    std::vector<std::string> names, contents, files;
};

// The header is added only when the type is not empty, so passing "" tests a request with no
// content-type header.
std::unique_ptr<HttpRequest> request(const std::string& content_type, const std::string& body) {
    auto req = std::make_unique<HttpRequest>();
    if (!content_type.empty()) req->add_header("content-type", content_type);
    req->set_body(body);
    return req;
}

parsed parse(const std::string& content_type, const std::string& body) {
    auto req = request(content_type, body);
    HttpFormdataParser p;
    parsed out{p.parse(req.get()), {}, {}, {}};
    std::string_view whole = req->body();
    for (const auto& part : p.get_parts()) {
        // Every view lies inside the body.
        EXPECT_GE(part.name, whole.data());
        EXPECT_LE(part.content + part.content_len, whole.data() + whole.size());
        out.names.emplace_back(part.name, part.name_len);
        out.contents.emplace_back(part.content, part.content_len);
        out.files.push_back(part.filename ? std::string(part.filename, part.filename_len) : "-");
    }
    return out;
}

// With the boundary XyZ, every delimiter in the test bodies reads "--XyZ".
const std::string k_type = "multipart/form-data; boundary=XyZ";
}  // namespace

TEST(Kmp, FailureTableAndWindowedFind) {
    int t[7];
    protocol::get_next("ABCDABD", t, 7);
    // Entry i is the length of the longest proper prefix of the pattern's first i characters that
    // is also a suffix of them, and entry 0 is -1. For "ABCDAB", entry 6 is 2, from "AB".
    EXPECT_EQ(std::vector<int>(t, t + 7), (std::vector<int>{-1, 0, 0, 0, 0, 1, 2}));
    protocol::get_next("aaaa", t, 4);
    EXPECT_EQ(std::vector<int>(t, t + 4), (std::vector<int>{-1, 0, 1, 2}));

    const char* data = "xx--XyZ yy--XyZ";
    // The arguments are the data, its length, the pattern and a start..end window, and the result
    // is a match index. Here the matches are at 2 and at 10.
    EXPECT_EQ(protocol::find(data, 15, "--XyZ", 0, 14), 2);
    EXPECT_EQ(protocol::find(data, 15, "--XyZ", 3, 11), 10);
    // The match must end inside the window and before `end`.
    EXPECT_EQ(protocol::find(data, 15, "--XyZ", 3, 10), -1);
    EXPECT_EQ(protocol::find(data, 14, "--XyZ", 3, 11), -1);
    EXPECT_EQ(protocol::find(data, 15, "nope", 0, 14), -1);
}

TEST(Formdata, SingleTextPart) {
    auto r = parse(k_type, "--XyZ\r\nContent-Disposition: form-data; name=\"chunkNumber\"\r\n\r\n3\r\n--XyZ--");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.names, std::vector<std::string>{"chunkNumber"});
    EXPECT_EQ(r.contents, std::vector<std::string>{"3"});
    EXPECT_EQ(r.files, std::vector<std::string>{"-"});
}

TEST(Formdata, FilePartsEmptyFieldsAndEndings) {
    // The file content holds "\r\n" and "--Xy", a prefix of the delimiter, so the parser must not
    // cut the part at either.
    const std::string file = "G1 X1\r\nG1 Y2\n\r\n--Xy not a delimiter";
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
                       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.gcode\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       file + "\r\n--XyZ--";
    // The closing delimiter is accepted both with and without a trailing "\r\n".
    for (const char* ending : {"", "\r\n"}) {
        auto r = parse(k_type, body + ending);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.names, (std::vector<std::string>{"empty", "file"}));
        EXPECT_EQ(r.contents, (std::vector<std::string>{"", file}));
        EXPECT_EQ(r.files, (std::vector<std::string>{"-", "a.gcode"}));
    }
}

// next() visits both parts, but get_string and is_file look up by name and always answer from the
// first "file" part, even on the second pass. get(1) reaches the second part by index, and get(2)
// throws out_of_range. reset_index rewinds the cursor.
TEST(Formdata, LookupsAnswerForTheFirstPartOfAName) {
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"one\"\r\n\r\n1\r\n"
                       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"two\"\r\n\r\n2\r\n"
                       "--XyZ--\r\n";
    auto req = request(k_type, body);
    HttpFormdataParser p(req.get());
    HttpFormdataCursor cursor(&p);
    std::string name, value, filename;
    int seen = 0;
    while (cursor.next(name)) {
        ++seen;
        EXPECT_EQ(name, "file");
        EXPECT_TRUE(cursor.get_string(name, value));
        EXPECT_EQ(value, "1");
        EXPECT_TRUE(cursor.is_file(name, filename));
        EXPECT_EQ(filename, "one");
    }
    EXPECT_EQ(seen, 2);
    EXPECT_FALSE(cursor.get_string("fil", value));
    EXPECT_EQ(cursor.get(1).content[0], '2');
    EXPECT_THROW(cursor.get(2), std::out_of_range);
    cursor.reset_index();
    EXPECT_TRUE(cursor.next(name));
}

// A non-form-data type or a missing boundary makes parse return false. With a usable type, a body
// with no complete part still succeeds but yields no parts. The same holds for a quoted boundary
// or one followed by another parameter.
TEST(Formdata, NotFormDataOrNoParts) {
    EXPECT_FALSE(parse("application/json", "{}").ok);
    EXPECT_FALSE(parse("", "--XyZ\r\n").ok);
    EXPECT_FALSE(parse("multipart/form-data", "--XyZ\r\n").ok);
    for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
             {k_type, ""},
             {k_type, "no delimiter at all, just text"},
             {k_type, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"},
             {"multipart/form-data; boundary=\"XyZ\"",
              "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--"},
             {"multipart/form-data; boundary=XyZ; charset=utf-8",
              "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--"},
         }) {
        auto r = parse(type, body);
        EXPECT_TRUE(r.ok) << body;
        EXPECT_TRUE(r.names.empty()) << body;
    }
}

// Each broken part is dropped while parsing continues. The delimiter that ends the "tight" part
// with no line break still opens the "good" part.
TEST(Formdata, MalformedPartsAreSkipped) {
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; nam=\"broken\"\r\n\r\n1\r\n"   // no name="
        "--XyZ\r\nContent-Disposition: form-data; name=\"open\r\n\r\n2\r\n"       // no closing quote
        "--XyZ\r\nContent-Disposition: form-data; name=\"noblank\"\r\n3\r\n"      // no blank line
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\r\n\r\n4\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"tight\"\r\n\r\n--XyZ"    // no line break
        "\r\nContent-Disposition: form-data; name=\"good\"\r\n\r\n5\r\n--XyZ--";
    auto r = parse(k_type, body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.names, std::vector<std::string>{"good"});
    EXPECT_EQ(r.contents, std::vector<std::string>{"5"});
}

TEST(Formdata, FirstMatchRules) {
    // A text field whose content holds filename=" is taken for a file field,
    // and a header with filename before name gives the file name as name.
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nsee filename=\"x\" here\r\n"
        "--XyZ\r\nContent-Disposition: form-data; filename=\"f.g\"; name=\"file\"\r\n\r\nG\r\n--XyZ--";
    auto r = parse(k_type, body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.names, (std::vector<std::string>{"note", "f.g"}));
    EXPECT_EQ(r.files, (std::vector<std::string>{"x", "f.g"}));
}

TEST(Formdata, TextBeforeTheFirstDelimiter) {
    // Text before the first delimiter is ignored.
    auto r = parse(k_type, "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.names, std::vector<std::string>{"a"});
    EXPECT_EQ(r.contents, std::vector<std::string>{"1"});
}

#include "tests/unit/test_env.h"

#include <fstream>

std::vector<Json::Value> events_named(const std::string& root, const std::string& name) {
    std::vector<Json::Value> out;
    std::ifstream in(root + "/sim/events.jsonl");
    std::string line;
    Json::CharReaderBuilder rb;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    while (std::getline(in, line)) {
        Json::Value v;
        std::string errs;
        if (reader->parse(line.data(), line.data() + line.size(), &v, &errs) &&
            v["event"].asString() == name) {
            out.push_back(v);
        }
    }
    return out;
}

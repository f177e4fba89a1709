// Version strings (parse_version) and their order. Input: up to three
// version texts separated by NUL bytes.
#include <compare>
#include <string>

#include "features/updater/semver.h"
#include "fuzz_util.h"

namespace {

using namespace wendrel;
namespace up = features::updater;

std::strong_ordering reverse(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_parts(data, size, 3);
    std::vector<up::Version> versions;
    for (std::string_view text : parts) {
        const auto v = up::parse_version(text);
        if (!v) continue;
        // The canonical text parses back to itself, and "v" in front changes nothing.
        const std::string canonical = v->text();
        const auto again = up::parse_version(canonical);
        FUZZ_CHECK(again && again->text() == canonical && *again == *v);
        FUZZ_CHECK(again->pre == v->pre && again->build == v->build);
        const auto with_v = up::parse_version("v" + canonical);
        FUZZ_CHECK(with_v && with_v->text() == canonical);
        // Build metadata never takes part in the order.
        up::Version bare = *v;
        bare.build.clear();
        FUZZ_CHECK((bare <=> *v) == 0);
        versions.push_back(*v);
    }
    for (const auto& a : versions) {
        FUZZ_CHECK((a <=> a) == 0);
        for (const auto& b : versions) {
            FUZZ_CHECK((a <=> b) == reverse(b <=> a));
            for (const auto& c : versions) {
                if ((a <=> b) <= 0 && (b <=> c) <= 0) FUZZ_CHECK((a <=> c) <= 0);
            }
        }
    }
    return 0;
}

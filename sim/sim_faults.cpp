// The fault plan as text: the parser and the description of
// FLASH5937_SIM_FAULTS (sim_faults.h gives the entries).
#include "sim/sim_faults.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace sim {

namespace {

// A run of decimal digits, whole, at most max; nothing for anything else.
std::optional<uint64_t> whole_number(const std::string& text, uint64_t max)
{
    // Empty text has no digits, and more than 20 characters cannot be a 64-bit value, since
    // UINT64_MAX has 20 digits; leading zeros within that length are taken.
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Refuses the digit when value * 10 + digit would pass max, without overflowing. With max
        // 1000000 and value 100000, digit 0 passes because 1000000 / 10 = 100000, but digit 1
        // fails because 999999 / 10 = 99999.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A chance: "0.1", ".5", "1", or a percentage "10%", "2.5%"; 0 to 1.
std::optional<double> chance(std::string text)
{
    // A trailing '%' is stripped here and divides the result by 100 further down, so "%" alone
    // leaves empty text and is refused.
    const bool percent = !text.empty() && text.back() == '%';
    if (percent) text.pop_back();
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    // Refuses "" and "." and any text ending in a point, such as "5.". ".5" and "1" pass. A second
    // point lands in fraction and fails the digit check below.
    if ((whole.empty() && fraction.empty()) || (point != std::string::npos && fraction.empty())) return std::nullopt;
    for (const char c : whole + fraction) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    double value = 0;
    for (const char c : whole) value = value * 10 + (c - '0');
    double scale = 0.1;
    for (const char c : fraction) {
        value += (c - '0') * scale;
        scale /= 10;
    }
    if (percent) value /= 100;
    // "100%" gives exactly 1 and passes; "150%" gives 1.5 and is refused.
    if (value > 1.0) return std::nullopt;
    return value;
}

// Sets problem to the quoted entry and the reason, then returns false, so callers can return its
// result directly.
bool refuse(std::string& problem, const std::string& entry, const char* what)
{
    problem = "\"" + entry + "\": " + what;
    return false;
}

} // namespace

bool parse_fault_plan(const std::string& text, FaultPlan& plan, std::string& problem)
{
    // given is indexed like names, and marks each kind already set so a repeat is refused.
    bool given[4] = {};
    const char* const names[4] = {"nack", "seed", "latency", "die"};
    size_t start = 0;
    while (true) {
        // Entries run up to the next comma or the end. A trailing or doubled comma, or empty text,
        // gives an empty entry.
        const size_t comma = text.find(',', start);
        const std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t equals = entry.find('=');
        if (entry.empty()) return refuse(problem, entry, "an empty entry");
        if (equals == std::string::npos) return refuse(problem, entry, "not NAME=VALUE");
        const std::string name = entry.substr(0, equals);
        // value is everything after the first '=', so "nack=1=2" fails the chance parse.
        const std::string value = entry.substr(equals + 1);
        int kind = -1;
        for (int i = 0; i < 4; ++i) {
            if (name == names[i]) kind = i;
        }
        if (kind < 0) return refuse(problem, entry, "unknown fault (known: nack, seed, latency, die)");
        if (given[kind]) return refuse(problem, entry, "given twice");
        given[kind] = true;

        if (kind == 0) {
            const std::optional<double> p = chance(value);
            if (!p) return refuse(problem, entry, "the chance is a number from 0 to 1 or a percentage up to 100%");
            plan.nack_probability = *p;
        } else if (kind == 1) {
            const std::optional<uint64_t> seed = whole_number(value, UINT64_MAX);
            if (!seed) return refuse(problem, entry, "the seed is a whole number from 0 to 18446744073709551615");
            plan.seed = *seed;
        } else if (kind == 2) {
            // "3" sets min and max to 3 and "2-5" gives 2 to 5. "5-2", "-5" and "2-" are refused.
            const size_t dash = value.find('-');
            const std::optional<uint64_t> min = whole_number(value.substr(0, dash), MAX_FAULT_LATENCY);
            const std::optional<uint64_t> max =
                dash == std::string::npos ? min : whole_number(value.substr(dash + 1), MAX_FAULT_LATENCY);
            if (!min || !max || *max < *min) {
                return refuse(problem, entry,
                              "the latency is N or MIN-MAX status reads, whole numbers up to 1000000, MIN <= MAX");
            }
            // Both directions get the same bounds. The MAX_FAULT_LATENCY limit keeps them within
            // uint32_t.
            plan.ibf_latency_reads = plan.obf_latency_reads = static_cast<uint32_t>(*min);
            plan.ibf_latency_reads_max = plan.obf_latency_reads_max = static_cast<uint32_t>(*max);
        } else {
            const std::optional<uint64_t> exchanges = whole_number(value, UINT32_MAX);
            // Zero is refused because nack_all_after == 0 means the chip never dies, as
            // describe_fault_plan reads it.
            if (!exchanges || *exchanges == 0) {
                return refuse(problem, entry, "the exchanges before the chip dies are a whole number from 1");
            }
            plan.nack_all_after = static_cast<uint32_t>(*exchanges);
        }
        // An entry without a comma after it is the last one, so the whole text was accepted.
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

std::string describe_fault_plan(const FaultPlan& plan)
{
    std::string text;
    char part[96];
    // Puts ", " between pieces but not before the first.
    auto add = [&](const char* piece) { text += (text.empty() ? "" : ", ") + std::string(piece); };
    if (plan.nack_probability > 0) {
        // %g prints 0.1 as "10 %".
        std::snprintf(part, sizeof part, "lost ACKs on %g %% of the exchanges", plan.nack_probability * 100);
        add(part);
    }
    const uint32_t min = plan.ibf_latency_reads;
    // Only the inbound bounds are read, since the parser sets both directions alike. A max below
    // min counts as a fixed latency of min, and max 0 means no latency.
    const uint32_t max = std::max(plan.ibf_latency_reads_max, min);
    if (max > 0) {
        if (max > min) {
            std::snprintf(part, sizeof part, "%u to %u status reads of latency in each handshake", min, max);
        } else {
            std::snprintf(part, sizeof part, "%u status reads of latency in each handshake", min);
        }
        add(part);
    }
    if (plan.nack_all_after != 0) {
        std::snprintf(part, sizeof part, "no function answered after the first %u exchanges", plan.nack_all_after);
        add(part);
    }
    // With no faults the text reads "none (seed N)"; the seed is always appended.
    if (text.empty()) text = "none";
    std::snprintf(part, sizeof part, " (seed %llu)", static_cast<unsigned long long>(plan.seed));
    return text + part;
}

} // namespace sim

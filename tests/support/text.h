// Looking for texts in what a program printed.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

// True when the needles stand in haystack in this order, each after the end of the one before.
inline ::testing::AssertionResult in_order(const std::string& haystack, const std::vector<std::string>& needles)
{
    size_t at = 0;
    for (const std::string& needle : needles) {
        const size_t found = haystack.find(needle, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << needle << "\" missing after offset " << at;
        at = found + needle.size();
    }
    return ::testing::AssertionSuccess();
}

// How many times needle stands in haystack.
inline size_t count_of(const std::string& haystack, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
    return n;
}

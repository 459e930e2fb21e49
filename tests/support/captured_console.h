// Captures what the tool prints: the standard output and error texts, the
// debugger lines, and the cursor moves, in order.
#pragma once
#include <string>
#include <vector>

#include "port/console.h"

class CapturedConsole final : public ConsoleOutput, public ConsoleCursor {
public:
    void write(ConsoleStream stream, const char* text, size_t length) override
    {
        (stream == ConsoleStream::Err ? err_ : out_).append(text, length);
        if (stream == ConsoleStream::Out) transcript_.append(text, length);
    }
    void debug_line(const char* text) override { debug_.emplace_back(text); }
    void clear() override
    {
        ++clears_;
        transcript_ += "<clear>";
    }
    void shell_clear() override
    {
        ++clears_;
        transcript_ += "<shell-clear>";
    }
    void set_cursor(int column, int row) override
    {
        cursor_moves_.push_back({column, row});
        transcript_ += "<cursor " + std::to_string(column) + "," + std::to_string(row) + ">";
    }

    struct Move {
        int column;
        int row;
        bool operator==(const Move&) const = default;
    };

    // The standard output as printed, without cursor markers.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    // The standard output with "<clear>" and "<cursor c,r>" markers in place.
    const std::string& transcript() const { return transcript_; }
    const std::vector<std::string>& debug_lines() const { return debug_; }
    const std::vector<Move>& cursor_moves() const { return cursor_moves_; }
    int clears() const { return clears_; }
    void reset()
    {
        out_.clear();
        err_.clear();
        transcript_.clear();
        debug_.clear();
        cursor_moves_.clear();
        clears_ = 0;
    }

private:
    std::string out_, err_, transcript_;
    std::vector<std::string> debug_;
    std::vector<Move> cursor_moves_;
    int clears_ = 0;
};

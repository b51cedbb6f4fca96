#pragma once

// The decoded bytes of the large pictures being decoded at once, across every thread that
// decodes picture files (the drawing pool's threads, the command tasks): a large decode
// takes its bytes from one process-wide budget before it starts and gives them back once
// its picture is let go, so that at most one picture near the decoders' limit is in memory
// at a time, however many decks ask for one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvanel::render {

class SvgRequester;

class DecodeBudget {
public:
    // A decode of more bytes than this takes them from the budget; smaller ones never wait.
    static constexpr std::uint64_t large_decode_bytes = 64u << 20;

    explicit DecodeBudget(std::uint64_t capacity) : capacity_(capacity) {}
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // Bytes taken, given back when it goes; an empty lease holds none.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        std::uint64_t bytes() const { return bytes_; }

    private:
        friend class DecodeBudget;
        Lease(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        DecodeBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // `bytes` of the budget (the whole budget when they are more) for a decode about to
    // start: at once when they fit beside the decodes under way, else as soon as they do
    // within `wait`. None when they can't be had by then; whoever asked is then told when
    // bytes are given back, as of a drawing that came: the request scope this thread draws
    // under (a deck's key, through its requester), else everyone through
    // `svg_drawings_signal()`.
    std::optional<Lease> take(std::uint64_t bytes, std::chrono::milliseconds wait = {});

    std::uint64_t taken() const;
    // How many calls wait in `take`.
    std::size_t waiting() const;

private:
    void give_back(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable given_back_;
    std::uint64_t taken_ = 0;
    std::size_t waiting_ = 0;
    // Told when bytes are given back: requesters with their tags, and whether anyone asked
    // without one.
    std::vector<std::pair<std::weak_ptr<SvgRequester>, std::uint64_t>> told_;
    bool tell_everyone_ = false;
};

// The process-wide budget the picture files are decoded under: the decoders' own limit for
// one picture, 512 MiB.
DecodeBudget& decode_budget();

}  // namespace corvanel::render

// Deck-side costs of one key: converting a 95×95 key picture for a turned and mirrored
// panel, and writing one 8 KB picture into a fake deck.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "devices/quorbeck/device.h"
#include "devices/quorbeck/images.h"
#include "platform/hid/hid_fake.h"
#include "render/image.h"

namespace {

using namespace corvanel;

// A key-like picture: a dark background with a lighter diagonal band and some texture,
// so the encoder has edges to work on.
render::Image key_picture(std::uint32_t size) {
    render::Image image(size, size, render::Image::rgb);
    for (std::uint32_t y = 0; y < size; ++y)
        for (std::uint32_t x = 0; x < size; ++x) {
            auto* p = image.pixel(x, y);
            const bool band = x + y > size * 3 / 4 && x + y < size * 5 / 4;
            p[0] = static_cast<std::uint8_t>(band ? 230 : 20 + (x * 3) % 17);
            p[1] = static_cast<std::uint8_t>(band ? 180 : 23 + (y * 5) % 13);
            p[2] = static_cast<std::uint8_t>(band ? 60 : 28);
        }
    return image;
}

void BM_ConvertKey95TurnedAndMirrored(benchmark::State& state) {
    const devices::quorbeck::KeyPictureFormat format{95, 95, 1, devices::quorbeck::Mirroring::Both};
    const auto source = key_picture(95);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto jpeg = devices::quorbeck::convert_key_image(format, source.clone());
        bytes = jpeg->size();
        benchmark::DoNotOptimize(jpeg);
    }
    state.counters["bytes_per_key"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ConvertKey95TurnedAndMirrored);

// The turn and the mirroring alone, as the conversion above does them in one pass.
void BM_TurnKey95(benchmark::State& state) {
    const auto source = key_picture(95);
    for (auto _ : state) benchmark::DoNotOptimize(devices::quorbeck::turn_clockwise(source, 1));
}
BENCHMARK(BM_TurnKey95);

void BM_MirrorKey95(benchmark::State& state) {
    const auto source = key_picture(95);
    for (auto _ : state)
        benchmark::DoNotOptimize(devices::quorbeck::mirror(source, devices::quorbeck::Mirroring::Both));
}
BENCHMARK(BM_MirrorKey95);

// The encoder alone, for comparison with the whole conversion above.
void BM_EncodeKey95(benchmark::State& state) {
    const auto source = key_picture(95);
    for (auto _ : state) benchmark::DoNotOptimize(devices::quorbeck::encode_key_jpeg(source));
}
BENCHMARK(BM_EncodeKey95);

void BM_ConvertKeyResizedFrom190(benchmark::State& state) {
    const devices::quorbeck::KeyPictureFormat format{95, 95, 1, devices::quorbeck::Mirroring::Both};
    const auto source = key_picture(190);
    for (auto _ : state)
        benchmark::DoNotOptimize(devices::quorbeck::convert_key_image(format, source.clone()));
}
BENCHMARK(BM_ConvertKeyResizedFrom190);

void BM_WriteOne8KPictureIntoFakeDeck(benchmark::State& state) {
    platform::FakeHidBackend hid;
    const platform::HidDeviceRecord record{.path = "/dev/hidraw0",
                                           .product = "Deck",
                                           .manufacturer = std::nullopt,
                                           .serial = "1",
                                           .vendor_id = 0x0300,
                                           .product_id = 0x3010,
                                           .usage_page = 0xFFA0,
                                           .usage = 1};
    hid.plug(record, 513, 1025);
    hid.keep_written(false);
    auto device = devices::quorbeck::open_deck(hid, record, 3, 18, 0);
    (void)(*device)->set_deck_brightness(50);
    const std::vector<std::uint8_t> picture(8192, 0x5A);
    for (auto _ : state) {
        (void)(*device)->queue_key_picture(3, picture);
        (void)(*device)->write_key_image();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8192);
}
BENCHMARK(BM_WriteOne8KPictureIntoFakeDeck);

}  // namespace

BENCHMARK_MAIN();

/*
 * Defines two sets of shared colour constants that drawing code reads straight from the type, with
 * no instance needed. One set holds literal sRGB values; the other mixes literals with
 * appearance-dependent pairs and colours taken from the platform. Being inline statics, they have
 * one definition across the program however many sources include the header.
 */
#pragma once

#include "platform/ui/color.h"

namespace ondrel {

// The application's one colour palette: fixed sRGB colours, independent of the appearance.
struct Palette {
    using Color = platform::ui::Color;
    static inline const Color ink = Color::srgb(0.08, 0.09, 0.11);
    static inline const Color ground = Color::srgb(0.953, 0.957, 0.965);
    static inline const Color line = Color::srgb(0.894, 0.902, 0.918);
    static inline const Color secondary = Color::srgb(0.353, 0.373, 0.42);
    static inline const Color tertiary = Color::srgb(0.42, 0.44, 0.5);
    static inline const Color body = Color::srgb(0.239, 0.255, 0.29);
    // Same components as `accentInk`, but stored separately, so changing one leaves the other as
    // it was.
    static inline const Color link = Color::srgb(0.086, 0.2, 0.72);
    static inline const Color mark = Color::srgb(1.0, 0.906, 0.639);
    // Channels run from 0 to 1: 0.137, 0.286, 0.957 is about 35, 73, 244 out of 255.
    static inline const Color accent = Color::srgb(0.137, 0.286, 0.957);
    static inline const Color accentInk = Color::srgb(0.086, 0.2, 0.72);
    static inline const Color accentPale = Color::srgb(0.914, 0.929, 0.996);
    static inline const Color fill = Color::srgb(0.949, 0.953, 0.961);
    static inline const Color raised = Color::srgb(0.961, 0.965, 0.973);
    // Red is the highest channel here, so this is a warm near-white, unlike the bluish
    // `accentPale`.
    static inline const Color accentWash = Color::srgb(1.0, 0.98, 0.973);
    static inline const Color ok = Color::srgb(0.122, 0.478, 0.271);
    static inline const Color okPale = Color::srgb(0.906, 0.961, 0.925);
    static inline const Color error = Color::srgb(0.706, 0.137, 0.094);
    static inline const Color errorPale = Color::srgb(0.992, 0.925, 0.918);
    static inline const Color placeholder = Color::srgb(0.722, 0.741, 0.776);
    static inline const Color warn = Color::srgb(0.54, 0.35, 0.0);
    static inline const Color warnPale = Color::srgb(1.0, 0.957, 0.839);
};

// The popover kit's colours; `accent` and `raised` follow the light or dark appearance when drawn.
struct ODColors {
    using Color = platform::ui::Color;
    // The first colour of the pair repeats the numbers of `Palette::accent`; nothing links them,
    // so edit both to keep them matching.
    static inline const Color accent =
        Color::dynamic(Color::srgb(0.137, 0.286, 0.957), Color::srgb(0.4, 0.53, 1.0), "OD.accent");
    static inline const Color raised = Color::dynamic(Color::white(1), Color::white(1, 0.16), "OD.raised");
    static inline const Color live = Color::srgb(0.16, 0.72, 0.42);
    static inline const Color warn = Color::systemOrange();
    static inline const Color card = Color::controlBackground();
    // At 0.08 opacity the line takes most of its colour from whatever is behind it.
    static inline const Color hairline = Color::primary().opacity(0.08);
};

}  // namespace ondrel

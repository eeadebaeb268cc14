// Fixed keys and texts shared by the crypto tests.
//
// The encrypted texts were made once by a short Python script on the python3-cryptography
// package (AESGCM for the GCM forms, Cipher(AES, CBC) for the master-level layout, a separate
// Base58 written in Python), with the keys, nonces and initialisation vectors below, so they do
// not depend on this code base's own encoders. The master-level layouts use the initialisation
// vector a0..af and the trailer bytes ab cd.
#pragma once

#include <string_view>

namespace commons::crypto::testdata {

// NIST SP 800-38A example keys.
inline constexpr std::string_view kKey128Hex = "2b7e151628aed2a6abf7158809cf4f3c";
inline constexpr std::string_view kKey256Hex =
    "603deb1015ca71be2b73aeff0857d7781f352c073b6108d72d9810a30914dff4";
// A key of a length AES does not take.
inline constexpr std::string_view kKey160Hex = "00112233445566778899aabbccddeeff01234567";

// Ids of the keys under each rule.
inline constexpr std::string_view kKey128Id = "d4ffb8";
inline constexpr std::string_view kKey256Id = "0547b0";
inline constexpr std::string_view kKey128DotId = "31CUr";
inline constexpr std::string_view kKey256DotId = "xuKam";
inline constexpr std::string_view kKey128ScopelId = "2ef250";
inline constexpr std::string_view kKey256ScopelId = "7fc178";

// Nonce 00..0b, plain text "s3cr3t-Pa$$word".
inline constexpr std::string_view kAesGcm128Text =
    "d4ffb8.aesgcm128.AAECAwQFBgcICQoLKPxYJIscoxKB_DDxzfvQBMRDPex5PzggZ3d3Utz-rg";
// Nonce 00..0b, empty plain text.
inline constexpr std::string_view kAesGcm128EmptyText =
    "d4ffb8.aesgcm128.AAECAwQFBgcICQoLpxW5lWfq6kgGs6kceF8RzA";
// Nonce 64..6f, plain text "tökén: ünïcode & spaces" in UTF-8.
inline constexpr std::string_view kAesGcm256Text =
    "0547b0.aesgcm256.ZGVmZ2hpamtsbW5vXm7QB4hyDL8gtHtRRMIyJejmekfibOFY2aEXkiAsjxxtiNNXKi8UhX451A";

// Master-level, 128-bit key, PKCS5 padding: "legacy-master-value".
inline constexpr std::string_view kMasterLevelText =
    "QXuSvm881FoA89iJNZiUmsvnkVidtFceVeYjN8G9E498jMo5HsGi3bS5GjiZqxiAbYHTs6t";
// Master-level, 256-bit key: "legacy-256".
inline constexpr std::string_view kMasterLevel256Text =
    "QX2fEAp9zmp96uXfxyYrHike8EKGDH98GguBZfk9hXkV2Z9rVr";
// Master-level, 128-bit key, zero padding: "zero-padded".
inline constexpr std::string_view kMasterLevelZeroPaddedText =
    "QX2fEAp9zmp96uXfxyYrHike8EartQR8M6Kz3L43rNhWC5VnSG";
// Master-level, 128-bit key, PKCS5 padding: "\0\0lost" (the zero bytes do not survive).
inline constexpr std::string_view kMasterLevelLeadingZerosText =
    "QX2fEAp9zmp96uXfxyYrHike8DF9tGtQDJZyGywZ9rRVVQmDi4";
// Dot-format, 128-bit key: "dot-format-value".
inline constexpr std::string_view kDotFormatText =
    "QX.31CUr.AES128.uSvm881FoA89iJNZiUmsvnoNPRzQYSRb3XJfr9Tpxj1pvpVRvSKkx7Qp2XJKaQi4XnRJC";
// Dot-format carrying the id of the 160-bit key.
inline constexpr std::string_view kDotFormatKey160Text =
    "QX.21Rex.AES128.2fEAp9zmp96uXfxyYrHike8CEGKLL1eaFnZyogVfcLT68ETn";
// Scopel, 256-bit key, nonce c8..d3: "scopel-value".
inline constexpr std::string_view kScopelText =
    "7fc178$aes256$yMnKy8zNzs_Q0dLTBKY3e4uNbSTRROu3qCNKfHFgglWLvzsbKM-CqQ==";
// Scopel carrying the id of the 160-bit key, 40 payload bytes.
inline constexpr std::string_view kScopelKey160Text =
    "ff304d$aes256$AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==";
// Scopel, 256-bit key id, 11 payload bytes.
inline constexpr std::string_view kScopelShortText = "7fc178$aes256$AQEBAQEBAQEBAQE=";

// Every legacy form with its key and plain text.
struct KnownAnswer {
  std::string_view text;
  std::string_view key_hex;
  std::string_view plain;
};
inline constexpr KnownAnswer kLegacyKnownAnswers[] = {
    {kMasterLevelText, kKey128Hex, "legacy-master-value"},
    {kMasterLevel256Text, kKey256Hex, "legacy-256"},
    {kMasterLevelZeroPaddedText, kKey128Hex, "zero-padded"},
    // Zeros at the start of the value are stripped with the padding.
    {kMasterLevelLeadingZerosText, kKey128Hex, "lost"},
    {kDotFormatText, kKey128Hex, "dot-format-value"},
    {kScopelText, kKey256Hex, "scopel-value"},
};

}  // namespace commons::crypto::testdata

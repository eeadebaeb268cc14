// Keys and tokens made by the openssl command (testdata/make_known_answers.sh), not by this code
// base. Binary values are unpadded base64url; PEM texts are as written. Every token carries the
// payload kPayload.
#pragma once

#include <string_view>

namespace commons::crypto::jws::testdata {

inline constexpr std::string_view kPayload =
    "{\"sub\":\"users/alice\",\"aud\":[\"tvmove@*\"],\"iat\":1700000000,\"exp\":4102444800,\"scp\":\"applied-permiss"
    "ions/admin\"}"
    ;

// A self-signed certificate over a 2048-bit RSA key, and that key alone.
inline constexpr std::string_view kCertificateDer =
    "MIIDEzCCAfugAwIBAgIUa6cPT3y2tKgQ_nZ4Ho9yBz-Y7jQwDQYJKoZIhvcNAQELBQAwGDEWMBQGA1UEAwwNdG9rZW4tc2ln"
    "bmluZzAgFw0yNjEyMTYxMjU2MDlaGA8yMTI2MTEyMjEyNTYwOVowGDEWMBQGA1UEAwwNdG9rZW4tc2lnbmluZzCCASIwDQYJ"
    "KoZIhvcNAQEBBQADggEPADCCAQoCggEBAK1DX5jpiQB3pq-RghWhtGoq0TX1hedwbTM4lTYdWRXZV8GDnwVrsDxiZIB5W8Nj"
    "rC4fw4a4F4cAgQXsI2rDAQAFGpLJJu4I50-LD7wCnbAmSPN5lqOPgMjAG-LIVf1UGBfEWYnAQ1caCDVskW3bR8wNnexM8WaU"
    "F_HjwlzT5LUwFHZEnsQKgbKtOIl9MAm6Oy5rN_bgDUiXXsMg1B-cXnt3y_noDt3OuFeZnZyok0JZ5NCsTrBQ3Zjs9luSeazH"
    "Ic_yJgGloebhFSfB64GREzgNFMFd0gITZvDf_k0PcV9QN7Xozhnq7Ej_PtOX8XoUHN24cEyiXkXHagqtmucw_fsCAwEAAaNT"
    "MFEwHQYDVR0OBBYEFGmBELYgx0FYFoQs_3fx1hIOo64aMB8GA1UdIwQYMBaAFGmBELYgx0FYFoQs_3fx1hIOo64aMA8GA1Ud"
    "EwEB_wQFMAMBAf8wDQYJKoZIhvcNAQELBQADggEBACoKtP4zzH4Cv_8c3sIG2c5-MFoPLZvhgJSpvpxdMW_jvpAICODyMVMe"
    "YiZwR_0SOnXU3-7cmoSHKeG_Cao_pi9plno5umkTYyLP33Ja4CddRNYFU90WTwFSp5w4MzkeHTXnUa6oArcq_lr0Wy7lqjHQ"
    "1Lmgg5Y4uxCcwVYFXkz9aT44_KeaPXFqDUUDjaRwp_t0fP0ytxbS6wHVBppD5rPxOqtqVZPH0PbX8d4HLL77-OmhCkep_2Sc"
    "uX8uZm49qPCFr1UEf4FELAth15Kgmhb8zQBazVImLOGIvgCkazZi3Dte5UznyLmG5t56MtcDUpt7T3u_YrpRGvlbkQ7Pxnk"
    ;
inline constexpr std::string_view kCertificatePem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDEzCCAfugAwIBAgIUa6cPT3y2tKgQ/nZ4Ho9yBz+Y7jQwDQYJKoZIhvcNAQEL\n"
    "BQAwGDEWMBQGA1UEAwwNdG9rZW4tc2lnbmluZzAgFw0yNjEyMTYxMjU2MDlaGA8y\n"
    "MTI2MTEyMjEyNTYwOVowGDEWMBQGA1UEAwwNdG9rZW4tc2lnbmluZzCCASIwDQYJ\n"
    "KoZIhvcNAQEBBQADggEPADCCAQoCggEBAK1DX5jpiQB3pq+RghWhtGoq0TX1hedw\n"
    "bTM4lTYdWRXZV8GDnwVrsDxiZIB5W8NjrC4fw4a4F4cAgQXsI2rDAQAFGpLJJu4I\n"
    "50+LD7wCnbAmSPN5lqOPgMjAG+LIVf1UGBfEWYnAQ1caCDVskW3bR8wNnexM8WaU\n"
    "F/HjwlzT5LUwFHZEnsQKgbKtOIl9MAm6Oy5rN/bgDUiXXsMg1B+cXnt3y/noDt3O\n"
    "uFeZnZyok0JZ5NCsTrBQ3Zjs9luSeazHIc/yJgGloebhFSfB64GREzgNFMFd0gIT\n"
    "ZvDf/k0PcV9QN7Xozhnq7Ej/PtOX8XoUHN24cEyiXkXHagqtmucw/fsCAwEAAaNT\n"
    "MFEwHQYDVR0OBBYEFGmBELYgx0FYFoQs/3fx1hIOo64aMB8GA1UdIwQYMBaAFGmB\n"
    "ELYgx0FYFoQs/3fx1hIOo64aMA8GA1UdEwEB/wQFMAMBAf8wDQYJKoZIhvcNAQEL\n"
    "BQADggEBACoKtP4zzH4Cv/8c3sIG2c5+MFoPLZvhgJSpvpxdMW/jvpAICODyMVMe\n"
    "YiZwR/0SOnXU3+7cmoSHKeG/Cao/pi9plno5umkTYyLP33Ja4CddRNYFU90WTwFS\n"
    "p5w4MzkeHTXnUa6oArcq/lr0Wy7lqjHQ1Lmgg5Y4uxCcwVYFXkz9aT44/KeaPXFq\n"
    "DUUDjaRwp/t0fP0ytxbS6wHVBppD5rPxOqtqVZPH0PbX8d4HLL77+OmhCkep/2Sc\n"
    "uX8uZm49qPCFr1UEf4FELAth15Kgmhb8zQBazVImLOGIvgCkazZi3Dte5UznyLmG\n"
    "5t56MtcDUpt7T3u/YrpRGvlbkQ7Pxnk=\n"
    "-----END CERTIFICATE-----\n"
    ;
inline constexpr std::string_view kRsaSpkiDer =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEArUNfmOmJAHemr5GCFaG0airRNfWF53BtMziVNh1ZFdlXwYOfBWuw"
    "PGJkgHlbw2OsLh_DhrgXhwCBBewjasMBAAUakskm7gjnT4sPvAKdsCZI83mWo4-AyMAb4shV_VQYF8RZicBDVxoINWyRbdtH"
    "zA2d7EzxZpQX8ePCXNPktTAUdkSexAqBsq04iX0wCbo7Lms39uANSJdewyDUH5xee3fL-egO3c64V5mdnKiTQlnk0KxOsFDd"
    "mOz2W5J5rMchz_ImAaWh5uEVJ8HrgZETOA0UwV3SAhNm8N_-TQ9xX1A3tejOGersSP8-05fxehQc3bhwTKJeRcdqCq2a5zD9"
    "-wIDAQAB"
    ;
inline constexpr std::string_view kRsaSpkiPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEArUNfmOmJAHemr5GCFaG0\n"
    "airRNfWF53BtMziVNh1ZFdlXwYOfBWuwPGJkgHlbw2OsLh/DhrgXhwCBBewjasMB\n"
    "AAUakskm7gjnT4sPvAKdsCZI83mWo4+AyMAb4shV/VQYF8RZicBDVxoINWyRbdtH\n"
    "zA2d7EzxZpQX8ePCXNPktTAUdkSexAqBsq04iX0wCbo7Lms39uANSJdewyDUH5xe\n"
    "e3fL+egO3c64V5mdnKiTQlnk0KxOsFDdmOz2W5J5rMchz/ImAaWh5uEVJ8HrgZET\n"
    "OA0UwV3SAhNm8N/+TQ9xX1A3tejOGersSP8+05fxehQc3bhwTKJeRcdqCq2a5zD9\n"
    "+wIDAQAB\n"
    "-----END PUBLIC KEY-----\n"
    ;
inline constexpr std::string_view kRsaModulus =
    "rUNfmOmJAHemr5GCFaG0airRNfWF53BtMziVNh1ZFdlXwYOfBWuwPGJkgHlbw2OsLh_DhrgXhwCBBewjasMBAAUakskm7gjn"
    "T4sPvAKdsCZI83mWo4-AyMAb4shV_VQYF8RZicBDVxoINWyRbdtHzA2d7EzxZpQX8ePCXNPktTAUdkSexAqBsq04iX0wCbo7"
    "Lms39uANSJdewyDUH5xee3fL-egO3c64V5mdnKiTQlnk0KxOsFDdmOz2W5J5rMchz_ImAaWh5uEVJ8HrgZETOA0UwV3SAhNm"
    "8N_-TQ9xX1A3tejOGersSP8-05fxehQc3bhwTKJeRcdqCq2a5zD9-w"
    ;
inline constexpr std::string_view kRsaExponent =
    "AQAB"
    ;

// EC keys: SubjectPublicKeyInfo DER and PEM, and the uncompressed point.
inline constexpr std::string_view kEcP256SpkiDer =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEupGMapUs4htt8qROO5aIgi97Sb-EG4RlGTBgJvl35nYxXgYfHIDxJpV0X79l"
    "1290cGwENPMN8OQ5Epdw9YifxA"
    ;
inline constexpr std::string_view kEcP256SpkiPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEupGMapUs4htt8qROO5aIgi97Sb+E\n"
    "G4RlGTBgJvl35nYxXgYfHIDxJpV0X79l1290cGwENPMN8OQ5Epdw9YifxA==\n"
    "-----END PUBLIC KEY-----\n"
    ;
inline constexpr std::string_view kEcP256Point =
    "BLqRjGqVLOIbbfKkTjuWiIIve0m_hBuEZRkwYCb5d-Z2MV4GHxyA8SaVdF-_ZddvdHBsBDTzDfDkORKXcPWIn8Q"
    ;
inline constexpr std::string_view kEcP384SpkiDer =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEuxMrvABBirhj2KOGCnA6E3TfjSiioA3O-wLTrOi5WHp5Euz383975TZA133T9S1b"
    "vuhfnbBbGRZTE6kGJVEJoyRU8HXyUlxOzXc-QLvzVyC-jS48kYtQvmStvPtv7XUK"
    ;
inline constexpr std::string_view kEcP384SpkiPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEuxMrvABBirhj2KOGCnA6E3TfjSiioA3O\n"
    "+wLTrOi5WHp5Euz383975TZA133T9S1bvuhfnbBbGRZTE6kGJVEJoyRU8HXyUlxO\n"
    "zXc+QLvzVyC+jS48kYtQvmStvPtv7XUK\n"
    "-----END PUBLIC KEY-----\n"
    ;
inline constexpr std::string_view kEcP384Point =
    "BLsTK7wAQYq4Y9ijhgpwOhN0340ooqANzvsC06zouVh6eRLs9_N_e-U2QNd90_UtW77oX52wWxkWUxOpBiVRCaMkVPB18lJc"
    "Ts13PkC781cgvo0uPJGLUL5krbz7b-11Cg"
    ;
inline constexpr std::string_view kEcP521SpkiDer =
    "MIGbMBAGByqGSM49AgEGBSuBBAAjA4GGAAQAFBtlZ0M4MVNb2iu1B7ZRTEFjIx07X2k1jY3mXmDPXzGvLoMOxCm1hIzLdWdH"
    "4TIl3U_YSXubUynHQaJr5xxH3lYAvH536jKBj_hGQbimtVhdnV9yPwqXOSMZ2-r_FIjMtN8OZIr7VIFiwf2e9VJYmc6m7pRq"
    "260agd-oyb-s2q2T5_o"
    ;
inline constexpr std::string_view kEcP521SpkiPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGbMBAGByqGSM49AgEGBSuBBAAjA4GGAAQAFBtlZ0M4MVNb2iu1B7ZRTEFjIx07\n"
    "X2k1jY3mXmDPXzGvLoMOxCm1hIzLdWdH4TIl3U/YSXubUynHQaJr5xxH3lYAvH53\n"
    "6jKBj/hGQbimtVhdnV9yPwqXOSMZ2+r/FIjMtN8OZIr7VIFiwf2e9VJYmc6m7pRq\n"
    "260agd+oyb+s2q2T5/o=\n"
    "-----END PUBLIC KEY-----\n"
    ;
inline constexpr std::string_view kEcP521Point =
    "BAAUG2VnQzgxU1vaK7UHtlFMQWMjHTtfaTWNjeZeYM9fMa8ugw7EKbWEjMt1Z0fhMiXdT9hJe5tTKcdBomvnHEfeVgC8fnfq"
    "MoGP-EZBuKa1WF2dX3I_Cpc5Ixnb6v8UiMy03w5kivtUgWLB_Z71UliZzqbulGrbrRqB36jJv6zarZPn-g"
    ;

// Signed with the RSA key.
inline constexpr std::string_view kRs256 =
    "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.PVHX4C6qwv"
    "R6HIlq7ZoUAtKl3xpBuywW9TPgnAMQ7S-oJKs2wqrM-0xEP6we86i6p0RhCmbMiNNjNWQQwBSuO1rvewNxegAc6eUMdh0l2G"
    "ck2CJfHU6t5edX6jcGa7KhBiSnUNsDNpNnnfKyIoCWsROwwIvn0q-7hGCL0AMaDPoZoVPXa1LGAdV-JC3XxbIf8MOPXxkmZr"
    "dZlMoZVchc34Iv2Qhlrg4Feb1fFDgBdoCg58vsN3veH85fml0Ry4a5KxX4HNLEJZ2zlcPiiNPZiQddqiJn1_3oplDtnG5DoR"
    "Xt3XSsERa4rH36H7ykqPdTfNFlzmgSyEuE2NvnIfvO7A"
    ;
inline constexpr std::string_view kRs384 =
    "eyJhbGciOiJSUzM4NCIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.jDt4B2uQT7"
    "8u-Gs5w22BDSOgwRExJf3FPXy4r9ZTFXZMczYq40GW82qoIOj4_iu9K3cpCt8e8YRhMuVUDBzpjsx9TMc9gUtIDku2UAAMxp"
    "skj17F-bm_E3mn69qAD2Up9JYzvvqHCQNZsQvVO9xVVvebaJ4GRtnik07j46LAnudYdE3Gy3_dexQU2NuA_53EAvQbQhnjmR"
    "abfWKb17Nb4uvDofxw9HcKlCv7LfszpX1AmBMm0GQguNSB4uYoZQh28FNZ8tzsVUgcnq5Ue2u2XBjlxMeOAO25z2LKhTovDS"
    "G2wK8ZFLL7GuBjvIWBZB2vX2_2GmTr1mmlC0vqS64IeA"
    ;
inline constexpr std::string_view kRs512 =
    "eyJhbGciOiJSUzUxMiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.j-A8s7aKya"
    "X8th_vB1fzuAIH8Npih0VhJaNqFCzwqYBxN8iNpUBRBDCW1IKPbSlKiQfYYDeqEBgDdZDeB-Rf0YHys9n5ZyO0d4osGRZSQF"
    "4EhAKWln5NESMiKOPU46-DfgiOeNdg3cG2jsHCbeQBs9fL5Ht_p-yElKyObxDN8duRxlLhEHqivH5pbyd0VTCv61Zt0Gxhn4"
    "cSxONbBxMtd0hjrc0MQKACoC3xMXh20J2PH19QkmVN7idBI1_WDDxhOo-U2T1M-HN4jpQqz-MhMrBbGafdXcuD3XK72Vq_rm"
    "lfvOdgFrDWb4umwqntLCp5_LdeFmrD0vuYZIRP-SPhsg"
    ;
inline constexpr std::string_view kPs256 =
    "eyJhbGciOiJQUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.ifjhJiGf_w"
    "9TlKDCH4_Z8RXHdkngpCq9Jpd7Mgs6Kl6ygGSHbeb0FhxSE9o7ri8hSBhjxgYzx4fpZC8-vBkqprzIuqoPC-YdPD0g6xJPcn"
    "AfgZAhesXnfYduneHoU1AiuauGsY1pkYJIqkgOAOFmRmZqmjiy-nxHpmWfLb3NP3GB-wtSpiKH8WcauoFo8tjrgDqh_gB6Lz"
    "c2JY8ovulitVVsjxssaeoq6MUWnBcDEMSwT63B76DcZUJJtEL4IK8yttymiAXKOu5D5LozNArXlBpdC1LCsgHOyT82ohZCbq"
    "tnbr01A0e2AguIEH2-lhYJn6a0uIc-Gzp4cns0iCOOAw"
    ;
inline constexpr std::string_view kPs384 =
    "eyJhbGciOiJQUzM4NCIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.OK2xArgPgf"
    "OID3PH6TA-90Jnc8Z7eHhvMIScvZ_j5d-YqUBM-OmLx67fKTUBZUyU_GsYvDLg-BTs5FuS5xkbVe3CHuG_7AM_GG0l9mh4OB"
    "Hqh1EDm9O7Muv_j7QxUBPr-fIE-xk2os4DSAYKiLqTNkZ6pP2xkN5biOt6LtZzxrLSJOAin4eEd8Wu0MH07E8ycnlGpjp2Ps"
    "TaHkyJFDHUoJrgB7ujn76x_dBNxW2ROyOraHfs12tjs5rBAWfAjKgP4071TWvCgWYPUyACFPB35KOcuLkEZ61mwwhdNHE4H1"
    "6i4lH7tPvl-NJTiOwjVbJrYr85pTR6vaKdnyHi6Brb5A"
    ;
inline constexpr std::string_view kPs512 =
    "eyJhbGciOiJQUzUxMiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.QmMJirJlSY"
    "m_6i6RjhVqCqsKAYWhgzyetV7T9niHfTpPVatCWpRbEA0HLFrDX8v_h_fDPewdLLXd2MjxFlRKo2lnxjRHGOPJi-XUH_ZUyu"
    "-_PJB-1O7b1tCoF2CG8wNudndY0Hch7tvH--WXhiIZ50oA1w2mzd7wWCAN3OMS66wocSHKr91P5wZ7zDbJSwideIgLxScXaV"
    "ug1aM_madgk8uvS4UvHVk5uem-fyNWioe9ITLNJogYD6dP1vCxRxZox0sf9xgPJARs5rj0FlVF5yFJW7r0MV_dCk9THGxnj2"
    "IycUKY99zB5x5mawAazZSGwuK5eXztFu09_Hw8APEaAQ"
    ;

// Signed with the EC key of the matching curve.
inline constexpr std::string_view kEs256 =
    "eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.yuH8NXcuCD"
    "LcCMQEWASs-479hwX2PNoPmnEtHd12bM22EZSLqIrl_yw09U1eb6OgS7HZeRxs1MGT8mfBHab1PA"
    ;
inline constexpr std::string_view kEs384 =
    "eyJhbGciOiJFUzM4NCIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.bresvgcAlu"
    "kboDj9zQFGbxQxFVGCMmTPxQJiEP4TKxHnKn1IR_Iwde5VnD2Y6sK4AL9-0vECEEFhnMu8w4frLcouxQaD635Ol-3pL5nzXr"
    "YuDDsXyKONIWDzg83nLwbZ"
    ;
inline constexpr std::string_view kEs512 =
    "eyJhbGciOiJFUzUxMiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.ALu31S-UuE"
    "jSrE2LDbTQhzC-cK0v9aeOF1OA8_exLrbV_HTBE15RzQY8yUELkNz0FyDBhS6IGYvDGo_gJVEk87ByAIIygWtlAfG-BmEGYv"
    "jkKCQx7YxN5vVIQpt4Qnhj8IXjwrTJFat9iUe8BA6Nkxh76F55_eOcD2dHzJoAsJqwBBUj"
    ;

// HMAC with kSecret, and HS256 with the certificate's DER and PEM bytes as the secret.
inline constexpr std::string_view kSecret =
    "YSBzaGFyZWQgc2VjcmV0IG9mIHRoZSB0ZXN0cw"
    ;
inline constexpr std::string_view kHs256 =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.GaNjEBghY-"
    "F78OA1m6tPVotekpuqGfNn44OXzGICT4E"
    ;
inline constexpr std::string_view kHs384 =
    "eyJhbGciOiJIUzM4NCIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.UaAFa90GG1"
    "wnXQ5fLekgLMVT3I50GEmoG961NAQLp2ws0fbEwLfImCpPRshheOak"
    ;
inline constexpr std::string_view kHs512 =
    "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.Kgc7ndkHk7"
    "VHwabZpbjaTTNddGohjYNvEnys65XGoL0gIzcyBYPauIoAzSsUbH-haOJ-PPm3g3Hxar2nYuWK7A"
    ;
inline constexpr std::string_view kHs256CertificateDer =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.ppQ0UJ9ADd"
    "S2cQ4goSchV3HgY62eD7j81VNvYKxcYl4"
    ;
inline constexpr std::string_view kHs256CertificatePem =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQ"
    "iOjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9.UuVHDXxsp_"
    "bkQOZed1Msur4vgALIcUvimNBUhgSBVNU"
    ;

// Unsigned.
inline constexpr std::string_view kNone =
    "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJzdWIiOiJ1c2Vycy9hbGljZSIsImF1ZCI6WyJ0dm1vdmVAKiJdLCJpYXQi"
    "OjE3MDAwMDAwMDAsImV4cCI6NDEwMjQ0NDgwMCwic2NwIjoiYXBwbGllZC1wZXJtaXNzaW9ucy9hZG1pbiJ9."
    ;

}  // namespace commons::crypto::jws::testdata

#pragma once
// The PKCS #11 types and constants (Debian's p11-kit header, Cryptoki 2.40).

#include <p11-kit/pkcs11.h>

// The header's compatibility names of mechanism parameter fields stay defined after it
// (p11-kit 0.24); as macros they would rename any later member of the same name, such as
// Boost.Log's record_view::public_data.
#undef aad_len
#undef aad_ptr
#undef ck_rsa_pkcs_mgf_type_t
#undef ck_rsa_pkcs_oaep_source_type_t
#undef counter_bits
#undef data_params
#undef hash_alg
#undef iv_bits
#undef iv_len
#undef iv_ptr
#undef public_data
#undef public_data_len
#undef s_len
#undef shared_data
#undef shared_data_len
#undef source_data
#undef source_data_len
#undef string_data
#undef string_data_len
#undef tag_bits

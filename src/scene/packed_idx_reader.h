// An inline reader of a packed index array, for the loops that read millions of indices (leaf
// tests, shading lookups): the layout is decoded once, when the reader is made, and every read
// is a load, a shift and a mask without a virtual call. It reads the same bytes as the array's
// own get, form by form (see packed_idx_array.h), and keeps within the padded data block.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "scene/packed_idx_array.h"

namespace kivrel {

class PackedIdxReader {
 public:
  PackedIdxReader() = default;
  explicit PackedIdxReader(const PackedIdxArray* a) {
    if (!a || !a->data) return;
    data_ = a->data;
    Decode(a->packing);
  }

  bool valid() const { return data_ != nullptr; }

  // The storage forms, for code that picks a loop by form once and reads with get<F>.
  enum class Form : uint8_t {
    kAny,  // read through the switch of operator[]
    k8,
    k16,
    k32,
    k24Little,
    k24Big,
    kWord10,
    kWord21,
    kBits8,
    kBits16,
    kBits32,
    kBits64
  };
  Form form() const { return form_; }

  // Calls f with std::integral_constant<Form, form()>, so that a loop over many values reads
  // through get<F> without the switch of operator[] on each.
  template <class Fn>
  decltype(auto) withForm(Fn&& f) const {
    switch (form_) {
      case Form::k8:
        return f(std::integral_constant<Form, Form::k8>{});
      case Form::k16:
        return f(std::integral_constant<Form, Form::k16>{});
      case Form::k32:
        return f(std::integral_constant<Form, Form::k32>{});
      case Form::k24Little:
        return f(std::integral_constant<Form, Form::k24Little>{});
      case Form::k24Big:
        return f(std::integral_constant<Form, Form::k24Big>{});
      case Form::kWord10:
        return f(std::integral_constant<Form, Form::kWord10>{});
      case Form::kWord21:
        return f(std::integral_constant<Form, Form::kWord21>{});
      case Form::kBits8:
        return f(std::integral_constant<Form, Form::kBits8>{});
      case Form::kBits16:
        return f(std::integral_constant<Form, Form::kBits16>{});
      case Form::kBits32:
        return f(std::integral_constant<Form, Form::kBits32>{});
      case Form::kBits64:
        return f(std::integral_constant<Form, Form::kBits64>{});
      case Form::kAny:
        break;
    }
    return f(std::integral_constant<Form, Form::kAny>{});
  }

  [[gnu::always_inline]] uint32_t operator[](uint32_t i) const {
    switch (form_) {
      case Form::k8:
        return get<Form::k8>(i);
      case Form::k16:
        return get<Form::k16>(i);
      case Form::k32:
        return get<Form::k32>(i);
      case Form::k24Little:
        return get<Form::k24Little>(i);
      case Form::k24Big:
        return get<Form::k24Big>(i);
      case Form::kWord10:
        return get<Form::kWord10>(i);
      case Form::kWord21:
        return get<Form::kWord21>(i);
      case Form::kBits8:
        return get<Form::kBits8>(i);
      case Form::kBits16:
        return get<Form::kBits16>(i);
      case Form::kBits32:
        return get<Form::kBits32>(i);
      case Form::kBits64:
        return get<Form::kBits64>(i);
      case Form::kAny:
        break;
    }
    return 0;
  }

  // Value i of an array of form F (kAny: of any form).
  template <Form F>
  [[gnu::always_inline]] uint32_t get(uint32_t i) const {
    if constexpr (F == Form::kAny) {
      return (*this)[i];
    } else if constexpr (F == Form::k8) {
      return data_[i];
    } else if constexpr (F == Form::k16) {
      return Load<uint16_t>(uint64_t(i) * 2);
    } else if constexpr (F == Form::k32) {
      return Load<uint32_t>(uint64_t(i) * 4);
    } else if constexpr (F == Form::k24Little) {
      return Load<uint32_t>(uint64_t(i) * 3) & 0xFFFFFFu;
    } else if constexpr (F == Form::k24Big) {
      const uint8_t* at = data_ + uint64_t(i) * 3;
      return uint32_t(at[0]) << 16 | uint32_t(at[1]) << 8 | at[2];
    } else if constexpr (F == Form::kWord10) {
      return (Load<uint32_t>(uint64_t(i / 3) * 4) >> (10 * (i % 3))) & 0x3FFu;
    } else if constexpr (F == Form::kWord21) {
      return uint32_t(Load<uint64_t>(uint64_t(i / 3) * 8) >> (21 * (i % 3))) & 0x1FFFFFu;
    } else if constexpr (F == Form::kBits8) {
      return Stream<uint8_t, 8>(i);
    } else if constexpr (F == Form::kBits16) {
      return Stream<uint16_t, 8>(i);
    } else if constexpr (F == Form::kBits32) {
      return Stream<uint32_t, 16>(i);
    } else {
      return Stream<uint64_t, 32>(i);
    }
  }

 private:
  template <typename Unit>
  Unit Load(uint64_t byte) const {
    Unit u;
    std::memcpy(&u, data_ + byte, sizeof(Unit));
    return u;
  }

  // A bit stream read with the unit and step of its width: the value starts in the unit that
  // begins at the step boundary below it and never leaves that unit.
  template <typename Unit, uint32_t kStep>
  uint32_t Stream(uint32_t i) const {
    const uint64_t bit = uint64_t(i) * width_;
    const Unit u = Load<Unit>((bit / kStep) * (kStep / 8));
    return uint32_t(u >> (bit % kStep)) & mask_;
  }

  void Decode(uint8_t code) {
    // Bit widths of codes 7 to 27, as the array classes pair them.
    static constexpr uint8_t kWidths[28] = {0,  8,  16, 24, 32, 10, 21, 1,  2,  3,  4,  5,  6,  9,
                                            11, 12, 13, 14, 17, 18, 19, 20, 22, 24, 25, 26, 27, 28};
    switch (code) {
      case 1:
        form_ = Form::k8;
        return;
      case 2:
        form_ = Form::k16;
        return;
      case 3:
        form_ = Form::k24Big;
        return;
      case 4:
        form_ = Form::k32;
        return;
      case 5:
        form_ = Form::kWord10;
        return;
      case 6:
        form_ = Form::kWord21;
        return;
      case 23:
        form_ = Form::k24Little;
        return;
      default:
        break;
    }
    if (code < 7 || code > 27) {
      data_ = nullptr;
      return;
    }
    width_ = kWidths[code];
    mask_ = uint32_t((uint64_t(1) << width_) - 1);
    if (width_ == 1 || width_ == 2 || width_ == 4)
      form_ = Form::kBits8;
    else
      form_ = width_ <= 6 ? Form::kBits16 : width_ <= 14 ? Form::kBits32 : Form::kBits64;
  }

  const uint8_t* data_ = nullptr;
  Form form_ = Form::kAny;
  uint8_t width_ = 0;
  uint32_t mask_ = 0;
};

}  // namespace kivrel

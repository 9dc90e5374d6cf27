// SecretText holds a secret in text form, such as a private key in base64,
// and wipes its bytes whenever they stop being its value: on destruction, on
// reassignment and when it is moved from. Copies are allowed (a credential
// bundle is a value that the parsers, the profile store and the engine each
// hold), but only as direct initialisation, never by accident through `=`
// in a declaration; each copy wipes itself in turn.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::crypto {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  // Takes the string's buffer over and wipes what the string kept.
  explicit SecretText(std::string&& text);
  explicit SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept;
  ~SecretText();

  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText& operator=(std::string_view text);
  SecretText& operator=(std::string&& text);
  SecretText& operator=(const char* text) { return *this = std::string_view(text); }

  // view is the secret's text; valid until this object changes.
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  // clear wipes the text and leaves it empty.
  void clear();

  // Comparisons take the same time for every text of the same length.
  friend bool operator==(const SecretText& a, const SecretText& b) { return Equal(a.text_, b.text_); }
  friend bool operator==(const SecretText& a, std::string_view b) { return Equal(a.text_, b); }

 private:
  static bool Equal(std::string_view a, std::string_view b);

  std::string text_;
};

// WipeString overwrites every byte a string's buffer holds, up to its
// capacity, and leaves it empty (its buffer stays allocated).
void WipeString(std::string& s);

}  // namespace tavro::crypto

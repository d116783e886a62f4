#pragma once
// Owner names relative to a zone, as DNS providers take them, and back.

#include <string>
#include <string_view>

namespace zonely {

// name relative to zone: "shop.example.com." in "example.com." is "shop", the
// zone itself is "@". Only whole labels are cut ("notexample.com" stays as it
// is in "example.com"); letters compare without regard to case. A name outside
// the zone comes back without its trailing dot; an empty name stays empty.
std::string RelativeName(std::string_view name, std::string_view zone);

// name made absolute in zone: "shop" in "example.com." is "shop.example.com.";
// "@" and "" give the zone; a name that ends in "." is absolute already. With
// no zone, the name without its leading and trailing dots.
std::string AbsoluteName(std::string_view name, std::string_view zone);

}  // namespace zonely

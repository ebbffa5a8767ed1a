// The parts of an answer's address and the bits of its record, checked against the engine
// on the test's own board: the parts give the address; flipping a field an answer names
// moves the address, flipping any other moves nothing; a bit said not to be used does not
// move the address, and every other set bit does.
#pragma once

#include "RandomBoards.h"

namespace explain_test {

// The composition's parts, joined by OR within and + between its groups, give Flat.
void CheckComposition(const Json &Answer, const REGISTER_ADDRESS &Given, uint64_t Flat,
                      const std::string &Where);

// Each description field a part names moves the address when flipped; the fields of the
// same kind it does not name move nothing.
void CheckProvenance(EngineBoard &E, const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &After,
                     uint64_t Flat, const Json &Answer, const std::string &Where);

// The input bits said not to be used, ORed over others or landing elsewhere are exactly
// those the engine treats so.
void CheckInputBits(EngineBoard &E, const REGISTER_ADDRESS &Given, const REGISTER_ADDRESS &After,
                    uint64_t Flat, EFI_STATUS Status, const Json &Answer, const std::string &Where);

} // namespace explain_test

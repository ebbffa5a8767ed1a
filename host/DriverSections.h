// Included ahead of every driver source in the host build: the driver's module state
// goes into sections of its own, so the model can give each load the zeroed state of a
// fresh image.
#pragma clang section bss = "prdxe_bss" data = "prdxe_data"
#pragma clang section text = "prdxe_text"

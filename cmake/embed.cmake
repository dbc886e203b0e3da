# Turns a text file into a C++ raw string literal include, so the string
# table's source is compiled into the program unchanged.
file(READ ${IN} _text)
file(WRITE ${OUT} "R\"__SKSTR__(${_text})__SKSTR__\"\n")

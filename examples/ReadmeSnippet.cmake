# Fails unless README shows the text of EXAMPLE, unchanged, as a fenced C++
# code block: the README's code sample is an example, so it cannot go stale.
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
string(FIND "${readme}" "```cpp\n${example}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README} does not show ${EXAMPLE} as it is: copy the file into its "
                      "```cpp code block")
endif()

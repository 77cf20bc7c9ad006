# Warnings are errors everywhere in the project's own code.
add_compile_options(-Wall -Wextra -Wshadow -Wformat=2 -Wno-format-nonliteral -Werror)

# Completes a command line in an interactive zsh, as a user pressing Tab
# would, then runs it and prints the arguments the command received.
#   zsh -f tests/support/complete.zsh COMPLETION_DIR 'marlowkest db-'
# COMPLETION_DIR holds the _marlowkest to load. The shell runs on a
# pseudo-terminal, so the completion system and the line editor do what they
# do for a user; `marlowkest` there is a function that prints its arguments
# between << and >>.
zmodload zsh/zpty
dir=$1 line=$2
zpty shell zsh -f -i
zpty -w shell "PS1='' RPS1=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit;" \
  "compinit -u -D; marlowkest() { print -r -- \"<\"\"<\$*>\"\">\" }"
# Tab and Enter in one write: the editor takes the Enter once the completion
# is done.
zpty -w -n shell "$line"$'\t\r'
zpty -r shell out '*>>*'
zpty -d shell
out=${out##*<<}
print -r -- ${out%%>>*}

# fish completion for zelvo
set -l zelvo_commands search index status scan share remote help

complete -c zelvo -f
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -a search -d 'Search the saved indexes'
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -a index -d 'Add folders as places and index them'
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -a status -d 'Print the places as JSON'
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -a scan -d 'Scan a folder once'
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -a share -d 'Publish places to paired desktops'
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -a remote -d "Add or list a file server's places"
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -a help -d 'Show the help'
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -a '(__fish_complete_directories)'
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -l serve -d 'Serve the page for a browser'
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -l port -x -d 'Port for --serve'
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -l toggle -d 'Show or hide the running window'
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -l search-file-manager -d "Search in the file manager's folders"
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -l hidden -d 'Start without showing the window'
complete -c zelvo -n "not __fish_seen_subcommand_from $zelvo_commands" -s V -l version -d 'Show the version'
complete -c zelvo -s h -l help -d 'Show the help'

complete -c zelvo -n '__fish_seen_subcommand_from search' -s 0 -l null -d 'End each path with a NUL'
complete -c zelvo -n '__fish_seen_subcommand_from search' -s c -l count -d 'Print only the number of matches'
complete -c zelvo -n '__fish_seen_subcommand_from search' -s l -l limit -x -d 'List at most N paths'
complete -c zelvo -n '__fish_seen_subcommand_from search' -s a -l ignore-accents -d 'Ignore accents (cafe finds café)'
complete -c zelvo -n '__fish_seen_subcommand_from search' -l json -d 'Print the answer as JSON'
complete -c zelvo -n '__fish_seen_subcommand_from search' -l sort -x -a 'relevance newest oldest name largest' -d 'Order'
complete -c zelvo -n '__fish_seen_subcommand_from search' -l kind -x -a 'other folder image design pdf document video audio archive font' -d 'Only this kind'
complete -c zelvo -n '__fish_seen_subcommand_from search' -l from -x -d 'Modified at or after (seconds since 1970)'
complete -c zelvo -n '__fish_seen_subcommand_from search' -l to -x -d 'Modified before (seconds since 1970)'
complete -c zelvo -n '__fish_seen_subcommand_from search' -l scope -x -a '(__fish_complete_directories)' -d 'Only below this folder'
complete -c zelvo -n '__fish_seen_subcommand_from search' -l hide -x -a '(__fish_complete_directories)' -d 'Count but do not list this place'
complete -c zelvo -n '__fish_seen_subcommand_from search' -s v -l verbose -d 'Print the summary line'

complete -c zelvo -n '__fish_seen_subcommand_from index' -a '(__fish_complete_directories)'
complete -c zelvo -n '__fish_seen_subcommand_from scan' -a '(__fish_complete_directories)'
complete -c zelvo -n '__fish_seen_subcommand_from scan' -s t -l threads -x -d 'Walker threads (1-256)'
complete -c zelvo -n '__fish_seen_subcommand_from scan' -l list -d 'One JSON line per entry'

complete -c zelvo -n '__fish_seen_subcommand_from share' -l listen -x -d 'Address and port (ADDR:PORT)'
complete -c zelvo -n '__fish_seen_subcommand_from share' -l pair -x -d 'Print a pairing line for a client'
complete -c zelvo -n '__fish_seen_subcommand_from share' -l revoke -x -d "End a client's key"
complete -c zelvo -n '__fish_seen_subcommand_from share' -l clients -d 'List the paired clients'
complete -c zelvo -n '__fish_seen_subcommand_from share' -l name -x -d "The server's name in the line"
complete -c zelvo -n '__fish_seen_subcommand_from share' -a '(__fish_complete_directories)'
complete -c zelvo -n '__fish_seen_subcommand_from remote' -a 'add list remove map'

// The built-in category definitions: the text every new catalog is seeded from, kept
// byte for byte as users see it when they compare it with an exported file.

#include "catalog/definitions.h"

namespace ondalux::catalog {

// Holds, as one YAML text, the categories a new catalog begins with; parseDefinitions is the
// function that turns such text into Category entries. Each entry pairs a folder name with a query
// and the largest distance at which a photo still belongs. The distances are CLIP values, so this
// text has to be parsed with siglip false, which makes the parser take the SigLIP cutoffs from the
// companion table. The text is subject to the same limits as an imported file: the size cap, 1 to
// 500 entries, no unknown keys and no repeated entries.
const std::string_view kDefaultDefinitions = R"yaml(# Ondalux category definitions
#
# Every entry under "categories" describes one category with three keys:
#   name         the folder that matching images are copied into when exporting;
#                it must be a portable file name
#   query        a description of what the photos show; it is compared with each
#                photo by meaning, not by matching words
#   maxDistance  the largest angular distance between a photo and the query at
#                which the photo still belongs here; lower values are stricter
#
# Guidelines for maxDistance:
#   1.20  very strict
#   1.25  strict: specific visual objects
#   1.28  moderately strict
#   1.30  moderate
#   1.32  slightly loose
#   1.35  loose
#   1.38  very loose: abstract categories such as screenshots and memes

categories:
  # Specific objects and things
  - name: cats
    query: "a photo of a cat, kitten, or feline"
    maxDistance: 1.25
  - name: guitars
    query: "a photo of a guitar, acoustic or electric guitar"
    maxDistance: 1.25
  - name: motorbikes
    query: "a photo of a motorcycle or motorbike"
    maxDistance: 1.25
  - name: cars
    query: "a photo of a car, automobile, or passenger vehicle"
    maxDistance: 1.25
  - name: animals
    query: "a photo of an animal, pet, or wildlife"
    maxDistance: 1.28
  - name: boxing
    query: "a photo of boxing, boxing match, boxing gloves, or kickboxing"
    maxDistance: 1.28
  - name: instruments
    query: "a photo of musical instruments, piano, drums, or synthesizer"
    maxDistance: 1.28
  - name: electronics
    query: "a photo of electronics, circuit board, or electronic components"
    maxDistance: 1.28
  - name: books
    query: "a photo of books, book covers, or bookshelves"
    maxDistance: 1.28
  - name: tickets
    query: "a photo of a ticket, event ticket, or admission pass"
    maxDistance: 1.28
  - name: tattoos
    query: "a photo of a tattoo or body art"
    maxDistance: 1.28
  - name: food
    query: "a photo of food, meal, or dish"
    maxDistance: 1.28
  - name: portraits
    query: "a portrait photo of a person, headshot, or face close-up"
    maxDistance: 1.28
  - name: people
    query: "a photo of a person, people, man, woman, or group"
    maxDistance: 1.28

  # Scenes and environments
  - name: plants
    query: "a photo of a plant, flower, tree, or vegetation"
    maxDistance: 1.30
  - name: landscapes
    query: "a landscape photo of nature, mountains, forest, or scenic view"
    maxDistance: 1.30
  - name: architecture
    query: "a photo of a building, architecture, or urban cityscape"
    maxDistance: 1.30
  - name: furniture
    query: "a photo of furniture, chair, table, or sofa"
    maxDistance: 1.30
  - name: hairstyles
    query: "a photo showing hairstyle, haircut, or hair styling"
    maxDistance: 1.30
  - name: transport
    query: "a photo of public transport, bus, train, or tram"
    maxDistance: 1.30

  # Activities and events
  - name: cooking
    query: "a photo of cooking, someone preparing food, or kitchen activity"
    maxDistance: 1.32
  - name: sports
    query: "a photo of sports, athletics, or physical exercise"
    maxDistance: 1.32
  - name: restaurants
    query: "a photo of a restaurant interior or restaurant menu"
    maxDistance: 1.32
  - name: travel
    query: "a travel photo of landmarks, tourist destination, or vacation"
    maxDistance: 1.32
  - name: festivals
    query: "a photo of a festival, outdoor music event, or concert crowd"
    maxDistance: 1.32
  - name: events
    query: "a photo of an event, party, celebration, or gathering"
    maxDistance: 1.35

  # Style, clothing and fashion
  - name: fashion
    query: "a fashion photo, clothing, outfit, or style"
    maxDistance: 1.32
  - name: art
    query: "artwork, painting, drawing, or illustration"
    maxDistance: 1.32

  # Technical and abstract subjects
  - name: programming
    query: "a screenshot of programming code or software code editor"
    maxDistance: 1.32
  - name: golang
    query: "a screenshot of Go programming language code or Golang"
    maxDistance: 1.32
  - name: networking
    query: "networking equipment, router, server rack, or network cables"
    maxDistance: 1.32
  - name: datascience
    query: "a chart, graph, data visualization, or analytics dashboard"
    maxDistance: 1.35
  - name: hacking
    query: "a screenshot of terminal, command line, or hacking interface"
    maxDistance: 1.35
  - name: memes
    query: "an internet meme, funny image with text, or humor"
    maxDistance: 1.38
  - name: screenshots
    query: "a screenshot of computer screen, phone interface, or app"
    maxDistance: 1.38
)yaml";

}  // namespace ondalux::catalog
